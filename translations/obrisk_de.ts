<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Agent</name>
    <message numerus="yes">
        <source>Scanning %1… %2 items</source>
        <translation>
            <numerusform>%1 wird durchsucht… %2 Element</numerusform>
            <numerusform>%1 wird durchsucht… %2 Elemente</numerusform>
        </translation>
    </message>
    <message>
        <source>Uploading %1 · %2 % · %3</source>
        <translation>Hochladen: %1 · %2 % · %3</translation>
    </message>
    <message>
        <source>Downloading %1 · %2 % · %3</source>
        <translation>Herunterladen: %1 · %2 % · %3</translation>
    </message>
    <message>
        <source>This device was disconnected from Zenthra. Pair it again.</source>
        <translation>Dieses Gerät wurde von Zenthra getrennt. Kopple es erneut.</translation>
    </message>
    <message>
        <source>%1 failed: %2</source>
        <translation>%1 fehlgeschlagen: %2</translation>
    </message>
    <message>
        <source>%1 is back. Scanning it…</source>
        <translation>%1 ist wieder da. Wird durchsucht…</translation>
    </message>
    <message numerus="yes">
        <source>%1 scanned: %2 items</source>
        <translation>
            <numerusform>%1 durchsucht: %2 Element</numerusform>
            <numerusform>%1 durchsucht: %2 Elemente</numerusform>
        </translation>
    </message>
    <message>
        <source>File scan paused: %1</source>
        <translation>Dateisuche unterbrochen: %1</translation>
    </message>
    <message>
        <source>Scanning %1…</source>
        <translation>%1 wird durchsucht…</translation>
    </message>
    <message numerus="yes">
        <source>Scan finished: %1 items</source>
        <translation>
            <numerusform>Durchsuchen abgeschlossen: %1 Element</numerusform>
            <numerusform>Durchsuchen abgeschlossen: %1 Elemente</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Updated %1 changed folders</source>
        <translation>
            <numerusform>%1 geänderter Ordner aktualisiert</numerusform>
            <numerusform>%1 geänderte Ordner aktualisiert</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Can&apos;t watch %1 folders for changes: %2. Until then they are rescanned every hour.</source>
        <translation>
            <numerusform>%1 Ordner kann nicht auf Änderungen überwacht werden: %2. Bis dahin wird er stündlich neu durchsucht.</numerusform>
            <numerusform>%1 Ordner können nicht auf Änderungen überwacht werden: %2. Bis dahin werden sie stündlich neu durchsucht.</numerusform>
        </translation>
    </message>
    <message>
        <source>Retrying automatically.</source>
        <translation>Neuer Versuch folgt automatisch.</translation>
    </message>
    <message>
        <source>Retrying shortly.</source>
        <translation>Neuer Versuch folgt in Kürze.</translation>
    </message>
    <message>
        <source>Can&apos;t find %1. Check your internet connection.</source>
        <translation>%1 wurde nicht gefunden. Prüfe deine Internetverbindung.</translation>
    </message>
    <message>
        <source>The Zenthra server at %1 isn&apos;t running or can&apos;t be reached.</source>
        <translation>Der Zenthra-Server unter %1 läuft nicht oder ist nicht erreichbar.</translation>
    </message>
    <message>
        <source>No network connection.</source>
        <translation>Keine Netzwerkverbindung.</translation>
    </message>
    <message>
        <source>Couldn&apos;t make a secure connection to %1. Check the server address.</source>
        <translation>Keine sichere Verbindung zu %1 möglich. Prüfe die Serveradresse.</translation>
    </message>
    <message>
        <source>The Zenthra server at %1 is taking too long to respond.</source>
        <translation>Der Zenthra-Server unter %1 braucht zu lange für eine Antwort.</translation>
    </message>
    <message>
        <source>The Zenthra server had a problem (error %1).</source>
        <translation>Beim Zenthra-Server ist ein Problem aufgetreten (Fehler %1).</translation>
    </message>
    <message>
        <source>The Zenthra server is busy.</source>
        <translation>Der Zenthra-Server ist ausgelastet.</translation>
    </message>
    <message>
        <source>Can&apos;t reach the Zenthra server at %1.</source>
        <translation>Der Zenthra-Server unter %1 ist nicht erreichbar.</translation>
    </message>
    <message>
        <source>The server&apos;s certificate isn&apos;t trusted by this computer.</source>
        <translation>Dieser Computer vertraut dem Zertifikat des Servers nicht.</translation>
    </message>
    <message>
        <source>The server&apos;s certificate is for another name: %1.</source>
        <translation>Das Zertifikat des Servers gilt für einen anderen Namen: %1.</translation>
    </message>
    <message>
        <source>The server&apos;s certificate has expired.</source>
        <translation>Das Zertifikat des Servers ist abgelaufen.</translation>
    </message>
    <message>
        <source>The server&apos;s certificate isn&apos;t valid yet. Check this computer&apos;s date and time.</source>
        <translation>Das Zertifikat des Servers ist noch nicht gültig. Prüfe Datum und Uhrzeit dieses Computers.</translation>
    </message>
</context>
<context>
    <name>Chip</name>
    <message>
        <source>Share %1</source>
        <translation>%1 freigeben</translation>
    </message>
</context>
<context>
    <name>ConfirmDialog</name>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>ConnectPage</name>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
</context>
<context>
    <name>DashboardErrorPanel</name>
    <message>
        <source>Can&apos;t open Zenthra</source>
        <translation>Zenthra lässt sich nicht öffnen</translation>
    </message>
    <message>
        <source>Check your internet connection. This page reopens by itself when Zenthra can be reached. Server: %1</source>
        <translation>Prüfe deine Internetverbindung. Diese Seite öffnet sich von selbst wieder, sobald Zenthra erreichbar ist. Server: %1</translation>
    </message>
    <message>
        <source>Try again</source>
        <translation>Erneut versuchen</translation>
    </message>
</context>
<context>
    <name>DashboardScreen</name>
    <message>
        <source>Dashboard</source>
        <translation>Dashboard</translation>
    </message>
    <message>
        <source>Reload</source>
        <translation>Neu laden</translation>
    </message>
    <message>
        <source>the web view could not be created.</source>
        <translation>die Webansicht konnte nicht erstellt werden.</translation>
    </message>
    <message>
        <source>The built-in browser could not start: %1</source>
        <translation>Der eingebaute Browser konnte nicht starten: %1</translation>
    </message>
    <message>
        <source>Saved %1 in %2.</source>
        <translation>%1 in %2 gespeichert.</translation>
    </message>
    <message>
        <source>%1 could not be saved: %2</source>
        <translation>%1 konnte nicht gespeichert werden: %2</translation>
    </message>
    <message>
        <source>Connected. Now choose which folders Zenthra may see.</source>
        <translation>Verbunden. Wähle jetzt, welche Ordner Zenthra sehen darf.</translation>
    </message>
    <message>
        <source>Choose</source>
        <translation>Auswählen</translation>
    </message>
    <message>
        <source>Dismiss</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Continue in your browser</source>
        <translation>Im Browser fortfahren</translation>
    </message>
    <message>
        <source>Google, Microsoft and Dropbox don&apos;t allow signing in inside apps. Finish this step in your browser, then come back here: the dashboard updates by itself.</source>
        <translation>Google, Microsoft und Dropbox erlauben keine Anmeldung innerhalb von Apps. Schließe diesen Schritt in deinem Browser ab und komm dann hierher zurück: Das Dashboard aktualisiert sich von selbst.</translation>
    </message>
    <message>
        <source>Open browser</source>
        <translation>Browser öffnen</translation>
    </message>
</context>
<context>
    <name>DashboardWeb</name>
    <message>
        <source>The address %1 is not valid.</source>
        <translation>Die Adresse %1 ist ungültig.</translation>
    </message>
    <message>
        <source>The page stopped working.</source>
        <translation>Die Seite funktioniert nicht mehr.</translation>
    </message>
</context>
<context>
    <name>FilledButton</name>
    <message>
        <source>Working…</source>
        <translation>Wird ausgeführt…</translation>
    </message>
</context>
<context>
    <name>HomeScreen</name>
    <message>
        <source>Unpair</source>
        <translation>Entkoppeln</translation>
    </message>
    <message>
        <source>Resume</source>
        <translation>Fortsetzen</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pausieren</translation>
    </message>
    <message>
        <source>Shared with Zenthra</source>
        <translation>Für Zenthra freigegeben</translation>
    </message>
    <message>
        <source>Add folder</source>
        <translation>Ordner hinzufügen</translation>
    </message>
    <message>
        <source>Nothing is shared yet. Zenthra can only see and manage the folders you add here.</source>
        <translation>Noch ist nichts freigegeben. Zenthra kann nur die Ordner sehen und verwalten, die du hier hinzufügst.</translation>
    </message>
    <message>
        <source>Unpair this device?</source>
        <translation>Dieses Gerät entkoppeln?</translation>
    </message>
    <message>
        <source>Zenthra will stop accessing this device. You can pair it again with a new code.</source>
        <translation>Zenthra greift dann nicht mehr auf dieses Gerät zu. Du kannst es mit einem neuen Code erneut koppeln.</translation>
    </message>
    <message>
        <source>Start Zenthra when I sign in</source>
        <translation>Zenthra bei der Anmeldung starten</translation>
    </message>
</context>
<context>
    <name>Host</name>
    <message>
        <source>Zenthra is already running but did not answer.</source>
        <translation>Zenthra läuft bereits, hat aber nicht geantwortet.</translation>
    </message>
    <message>
        <source>Zenthra is already running for this user as a background service, so this window can&apos;t share folders too. To use the window instead, stop the service (systemctl --user stop obrisk-service), then quit Zenthra (Ctrl+Q) and open it again.</source>
        <translation>Zenthra läuft für diesen Benutzer bereits als Hintergrunddienst, daher kann dieses Fenster nicht zusätzlich Ordner freigeben. Um stattdessen das Fenster zu verwenden, beende den Dienst (systemctl --user stop obrisk-service), beende dann Zenthra (Strg+Q) und öffne es erneut.</translation>
    </message>
    <message>
        <source>Zenthra is already running for this user in another session. Only one can share folders at a time.</source>
        <translation>Zenthra läuft für diesen Benutzer bereits in einer anderen Sitzung. Nur eine kann gleichzeitig Ordner freigeben.</translation>
    </message>
</context>
<context>
    <name>PairScreen</name>
    <message>
        <source>Pair with Zenthra</source>
        <translation>Mit Zenthra koppeln</translation>
    </message>
    <message>
        <source>Easiest: go back, open Dashboard, sign in and tap Add storage → A computer → Connect this computer. Or type a pairing code here.</source>
        <translation>Am einfachsten: Zurückgehen, Dashboard öffnen, anmelden und auf Speicher hinzufügen → Ein Computer → Diesen Computer verbinden tippen. Oder hier einen Kopplungscode eingeben.</translation>
    </message>
    <message>
        <source>Pairing code</source>
        <translation>Kopplungscode</translation>
    </message>
    <message>
        <source>Device name</source>
        <translation>Gerätename</translation>
    </message>
    <message>
        <source>Pair this device</source>
        <translation>Dieses Gerät koppeln</translation>
    </message>
</context>
<context>
    <name>RootCard</name>
    <message>
        <source>Not plugged in. Anything sent to it waits until it’s back.</source>
        <translation>Nicht angeschlossen. Alles, was dorthin gesendet wird, wartet, bis es wieder da ist.</translation>
    </message>
    <message>
        <source>Stop sharing</source>
        <translation>Nicht mehr freigeben</translation>
    </message>
</context>
<context>
    <name>ScreenRules</name>
    <message>
        <source>Connect this computer to your Zenthra account</source>
        <translation>Diesen Computer mit deinem Zenthra-Konto verbinden</translation>
    </message>
    <message>
        <source>Paused · %1</source>
        <translation>Pausiert · %1</translation>
    </message>
    <message>
        <source>Connected · %1</source>
        <translation>Verbunden · %1</translation>
    </message>
    <message>
        <source>Offline, retrying · %1</source>
        <translation>Offline, neuer Versuch läuft · %1</translation>
    </message>
    <message>
        <source>Connecting · %1</source>
        <translation>Verbindung wird hergestellt · %1</translation>
    </message>
    <message>
        <source>Enter the 8-character code</source>
        <translation>Gib den 8-stelligen Code ein</translation>
    </message>
    <message>
        <source>Required</source>
        <translation>Erforderlich</translation>
    </message>
    <message numerus="yes">
        <source>Indexed %1 item(s)</source>
        <translation>
            <numerusform>%1 Element indexiert</numerusform>
            <numerusform>%1 Elemente indexiert</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 operation(s) run</source>
        <translation>
            <numerusform>%1 Vorgang ausgeführt</numerusform>
            <numerusform>%1 Vorgänge ausgeführt</numerusform>
        </translation>
    </message>
    <message>
        <source>Only file names, sizes and dates are sent to Zenthra — never file contents. Deleted items go to a recoverable trash.</source>
        <translation>An Zenthra gehen nur Dateinamen, Größen und Datumsangaben – niemals Dateiinhalte. Gelöschte Elemente landen in einem wiederherstellbaren Papierkorb.</translation>
    </message>
    <message>
        <source>Paused</source>
        <translation>Pausiert</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Verbunden</translation>
    </message>
    <message>
        <source>Connecting…</source>
        <translation>Verbindung wird hergestellt…</translation>
    </message>
    <message>
        <source>Offline — retrying</source>
        <translation>Offline – neuer Versuch läuft</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Getrennt</translation>
    </message>
    <message>
        <source>Choose folders to share</source>
        <translation>Wähle Ordner zum Freigeben</translation>
    </message>
    <message>
        <source>Stopped</source>
        <translation>Angehalten</translation>
    </message>
    <message>
        <source>%1 · %2</source>
        <translation>%1 · %2</translation>
    </message>
    <message>
        <source>Zenthra keeps running when you close this window, and starts when you sign in to your Mac.</source>
        <translation>Zenthra läuft weiter, wenn du dieses Fenster schließt, und startet, wenn du dich an deinem Mac anmeldest.</translation>
    </message>
    <message>
        <source>Zenthra keeps running when you close this window.</source>
        <translation>Zenthra läuft weiter, wenn du dieses Fenster schließt.</translation>
    </message>
    <message>
        <source>Click its icon in the Dock to see it again.</source>
        <translation>Klicke auf das Symbol im Dock, um es wieder zu sehen.</translation>
    </message>
    <message>
        <source>Quit it (⌘Q) to stop sharing until you sign in again.</source>
        <translation>Beende es (⌘Q), um die Freigabe bis zur nächsten Anmeldung anzuhalten.</translation>
    </message>
    <message>
        <source>Quit it (⌘Q) to stop sharing until you start it again.</source>
        <translation>Beende es (⌘Q), um die Freigabe anzuhalten, bis du es wieder startest.</translation>
    </message>
    <message>
        <source>Zenthra keeps running when you close this window, and starts when you sign in.</source>
        <translation>Zenthra läuft weiter, wenn du dieses Fenster schließt, und startet, wenn du dich anmeldest.</translation>
    </message>
    <message>
        <source>Open it from the tray icon to see it again.</source>
        <translation>Öffne es über das Symbol im Infobereich, um es wieder zu sehen.</translation>
    </message>
    <message>
        <source>To see it again, start Zenthra from the applications menu.</source>
        <translation>Um es wieder zu sehen, starte Zenthra über das Anwendungsmenü.</translation>
    </message>
    <message>
        <source>Quit it (Ctrl+Q) to stop sharing until you sign in again.</source>
        <translation>Beende es (Strg+Q), um die Freigabe bis zur nächsten Anmeldung anzuhalten.</translation>
    </message>
    <message>
        <source>Quit it (Ctrl+Q) to stop sharing until you start it again.</source>
        <translation>Beende es (Strg+Q), um die Freigabe anzuhalten, bis du es wieder startest.</translation>
    </message>
</context>
<context>
    <name>Service</name>
    <message>
        <source>No Secret Service is reachable, so Obrisk can&apos;t read or store its device token (it is never kept in plain text). Run obrisk-service inside a D-Bus session with an unlocked Secret Service such as gnome-keyring, for example: dbus-run-session -- sh -c &apos;gnome-keyring-daemon --unlock --components=secrets &amp;&amp; obrisk-service run&apos;</source>
        <translation>Kein Secret Service ist erreichbar, daher kann Obrisk sein Geräte-Token weder lesen noch speichern (es wird nie im Klartext abgelegt). Starte obrisk-service in einer D-Bus-Sitzung mit einem entsperrten Secret Service wie gnome-keyring, zum Beispiel: dbus-run-session -- sh -c &apos;gnome-keyring-daemon --unlock --components=secrets &amp;&amp; obrisk-service run&apos;</translation>
    </message>
    <message>
        <source>This computer is not paired with Zenthra, so the agent has nothing to run. Pair it and share a folder, then start the service again: obrisk-service pair CODE; obrisk-service share PATH...</source>
        <translation>Dieser Computer ist nicht mit Zenthra gekoppelt, daher hat der Agent nichts zu tun. Kopple ihn, gib einen Ordner frei und starte dann den Dienst erneut: obrisk-service pair CODE; obrisk-service share PATH...</translation>
    </message>
    <message>
        <source>This computer&apos;s pairing has no device token stored, so the agent cannot connect. Pair it again: obrisk-service unpair; obrisk-service pair CODE</source>
        <translation>Zur Kopplung dieses Computers ist kein Geräte-Token gespeichert, daher kann sich der Agent nicht verbinden. Kopple ihn erneut: obrisk-service unpair; obrisk-service pair CODE</translation>
    </message>
    <message>
        <source>Sharing is paused, so the agent is not running. Resume it in the Zenthra window, or share a folder again (obrisk-service share PATH...) and start the service again.</source>
        <translation>Die Freigabe ist pausiert, daher läuft der Agent nicht. Setze sie im Zenthra-Fenster fort oder gib erneut einen Ordner frei (obrisk-service share PATH...) und starte den Dienst erneut.</translation>
    </message>
    <message>
        <source>Nothing is shared, so the agent is not running. Share a folder, then start the service again: obrisk-service share PATH...</source>
        <translation>Nichts ist freigegeben, daher läuft der Agent nicht. Gib einen Ordner frei und starte dann den Dienst erneut: obrisk-service share PATH...</translation>
    </message>
    <message>
        <source>This device was disconnected from Zenthra and its pairing is forgotten. Pair it again: obrisk-service pair CODE</source>
        <translation>Dieses Gerät wurde von Zenthra getrennt und seine Kopplung gelöscht. Kopple es erneut: obrisk-service pair CODE</translation>
    </message>
    <message>
        <source>Zenthra is connected</source>
        <translation>Zenthra ist verbunden</translation>
    </message>
    <message>
        <source>Zenthra: %1</source>
        <translation>Zenthra: %1</translation>
    </message>
    <message numerus="yes">
        <source>Sharing %n folder(s)</source>
        <translation>
            <numerusform>%n Ordner freigegeben</numerusform>
            <numerusform>%n Ordner freigegeben</numerusform>
        </translation>
    </message>
    <message>
        <source>The agent could not start.</source>
        <translation>Der Agent konnte nicht starten.</translation>
    </message>
    <message>
        <source>Obrisk is already running for this user in %1. Only one agent can run per user at a time.</source>
        <translation>Obrisk läuft für diesen Benutzer bereits in %1. Pro Benutzer kann immer nur ein Agent laufen.</translation>
    </message>
    <message>
        <source>Usage: obrisk-service COMMAND [ARGUMENTS]

Runs the Obrisk agent without a window and manages its pairing and shared
folders, for computers without a desktop session.

Commands:
  run                      Run the agent in the foreground (the systemd unit starts this).
  pair CODE [--name NAME]  Pair this computer with Zenthra using the 8-character code
                           shown in Zenthra. NAME defaults to this computer&apos;s name.
  share PATH...            Share folders with Zenthra.
  unshare PATH...          Stop sharing folders.
  status                   Show the agent&apos;s state, last activity, counters and folders.
  unpair                   Disconnect this computer from Zenthra.

Options:
  -h, --help               Show this help.
      --version            Show the version.

See obrisk-service(1) for the files it uses, the systemd unit and the exit codes.
</source>
        <translation>Aufruf: obrisk-service BEFEHL [ARGUMENTE]

Führt den Obrisk-Agent ohne Fenster aus und verwaltet seine Kopplung und die
freigegebenen Ordner, für Computer ohne Desktop-Sitzung.

Befehle:
  run                      Den Agent im Vordergrund ausführen (die systemd-Unit startet dies).
  pair CODE [--name NAME]  Diesen Computer mit dem 8-stelligen Code, den Zenthra anzeigt,
                           mit Zenthra koppeln. NAME ist sonst der Name dieses Computers.
  share PATH...            Ordner für Zenthra freigeben.
  unshare PATH...          Ordner nicht mehr freigeben.
  status                   Zustand, letzte Aktivität, Zähler und Ordner des Agents zeigen.
  unpair                   Diesen Computer von Zenthra trennen.

Optionen:
  -h, --help               Diese Hilfe zeigen.
      --version            Die Version zeigen.

Die verwendeten Dateien, die systemd-Unit und die Exit-Codes beschreibt obrisk-service(1).
</translation>
    </message>
    <message>
        <source>&quot;%1&quot; takes no arguments.</source>
        <translation>„%1“ nimmt keine Argumente.</translation>
    </message>
    <message>
        <source>&quot;--name&quot; needs a device name after it.</source>
        <translation>„--name“ braucht danach einen Gerätenamen.</translation>
    </message>
    <message>
        <source>Unknown option &quot;%1&quot; for &quot;pair&quot;.</source>
        <translation>Unbekannte Option „%1“ für „pair“.</translation>
    </message>
    <message>
        <source>&quot;pair&quot; takes one pairing code.</source>
        <translation>„pair“ nimmt genau einen Kopplungscode.</translation>
    </message>
    <message>
        <source>&quot;pair&quot; needs the pairing code shown in Zenthra.</source>
        <translation>„pair“ braucht den in Zenthra angezeigten Kopplungscode.</translation>
    </message>
    <message>
        <source>The device name must not be blank.</source>
        <translation>Der Gerätename darf nicht leer sein.</translation>
    </message>
    <message>
        <source>No command given.</source>
        <translation>Kein Befehl angegeben.</translation>
    </message>
    <message>
        <source>&quot;%1&quot; needs at least one folder.</source>
        <translation>„%1“ braucht mindestens einen Ordner.</translation>
    </message>
    <message>
        <source>Unknown option &quot;%1&quot; for &quot;%2&quot; (write a folder starting with &quot;-&quot; as ./%1).</source>
        <translation>Unbekannte Option „%1“ für „%2“ (schreibe einen Ordner, der mit „-“ beginnt, als ./%1).</translation>
    </message>
    <message>
        <source>Unknown command &quot;%1&quot;.</source>
        <translation>Unbekannter Befehl „%1“.</translation>
    </message>
    <message>
        <source>This computer is not paired. Pair it first: obrisk-service pair CODE</source>
        <translation>Dieser Computer ist nicht gekoppelt. Kopple ihn zuerst: obrisk-service pair CODE</translation>
    </message>
    <message>
        <source>Nothing was changed; run the command again when the server can be reached.</source>
        <translation>Es wurde nichts geändert; führe den Befehl erneut aus, sobald der Server erreichbar ist.</translation>
    </message>
    <message>
        <source>This computer is already paired with %1. Unpair it first: obrisk-service unpair</source>
        <translation>Dieser Computer ist bereits mit %1 gekoppelt. Entkopple ihn zuerst: obrisk-service unpair</translation>
    </message>
    <message>
        <source>Paired with %1 as %2. Choose folders to share: obrisk-service share PATH...</source>
        <translation>Mit %1 gekoppelt als %2. Wähle Ordner zum Freigeben: obrisk-service share PATH...</translation>
    </message>
    <message>
        <source>%1 is running the agent; restart it to use the new folders (for the service: systemctl --user restart obrisk-service).</source>
        <translation>%1 führt den Agent aus; starte es neu, um die neuen Ordner zu verwenden (für den Dienst: systemctl --user restart obrisk-service).</translation>
    </message>
    <message>
        <source>Nothing is shared.</source>
        <translation>Nichts ist freigegeben.</translation>
    </message>
    <message>
        <source>Shared folders:</source>
        <translation>Freigegebene Ordner:</translation>
    </message>
    <message>
        <source>Not an existing folder: %1</source>
        <translation>Kein vorhandener Ordner: %1</translation>
    </message>
    <message>
        <source>Not shared: %1</source>
        <translation>Nicht freigegeben: %1</translation>
    </message>
    <message>
        <source>Not paired</source>
        <translation>Nicht gekoppelt</translation>
    </message>
    <message>
        <source>Paired with %1 as %2</source>
        <translation>Mit %1 gekoppelt als %2</translation>
    </message>
    <message>
        <source>Running in: %1, which shows its status itself</source>
        <translation>Läuft in: %1, das seinen Status selbst anzeigt</translation>
    </message>
    <message>
        <source>State: %1</source>
        <translation>Zustand: %1</translation>
    </message>
    <message>
        <source>Message: %1</source>
        <translation>Meldung: %1</translation>
    </message>
    <message>
        <source>Last activity: %1</source>
        <translation>Letzte Aktivität: %1</translation>
    </message>
    <message>
        <source>Items indexed: %1</source>
        <translation>Indexierte Elemente: %1</translation>
    </message>
    <message>
        <source>Confinement: %1</source>
        <translation>Einschränkung: %1</translation>
    </message>
    <message>
        <source>Operations run: %1</source>
        <translation>Ausgeführte Vorgänge: %1</translation>
    </message>
    <message>
        <source>Running in: %1</source>
        <translation>Läuft in: %1</translation>
    </message>
    <message>
        <source>nothing (the agent is not running)</source>
        <translation>nichts (der Agent läuft nicht)</translation>
    </message>
    <message>
        <source>%1 (not plugged in)</source>
        <translation>%1 (nicht angeschlossen)</translation>
    </message>
    <message>
        <source>Unpaired. Zenthra no longer sees this computer&apos;s folders.</source>
        <translation>Entkoppelt. Zenthra sieht die Ordner dieses Computers nicht mehr.</translation>
    </message>
    <message>
        <source>%1 is running the agent. Stop it first (for the service: systemctl --user stop obrisk-service).</source>
        <translation>%1 führt den Agent aus. Beende es zuerst (für den Dienst: systemctl --user stop obrisk-service).</translation>
    </message>
    <message>
        <source>Another program</source>
        <translation>Ein anderes Programm</translation>
    </message>
    <message>
        <source>another program</source>
        <translation>einem anderen Programm</translation>
    </message>
    <message>
        <source>obrisk-service: %1 Run &quot;obrisk-service --help&quot; for usage.</source>
        <translation>obrisk-service: %1 Die Verwendung zeigt „obrisk-service --help“.</translation>
    </message>
    <message>
        <source>stopped</source>
        <translation>angehalten</translation>
    </message>
    <message>
        <source>starting</source>
        <translation>startet</translation>
    </message>
    <message>
        <source>online</source>
        <translation>online</translation>
    </message>
    <message>
        <source>offline</source>
        <translation>offline</translation>
    </message>
    <message>
        <source>unpaired</source>
        <translation>nicht gekoppelt</translation>
    </message>
    <message>
        <source>No unlocked keyring: Obrisk keeps its device token only in the Secret Service (never in plain text) and waits until one answers. It goes on by itself once you sign in to the desktop, or once a keyring is unlocked in this D-Bus session, for example with gnome-keyring-daemon --unlock --components=secrets (it reads the password from standard input).</source>
        <translation>Kein entsperrter Schlüsselbund: Obrisk bewahrt sein Geräte-Token nur im Secret Service auf (nie im Klartext) und wartet, bis einer antwortet. Es macht von selbst weiter, sobald du dich am Desktop anmeldest oder ein Schlüsselbund in dieser D-Bus-Sitzung entsperrt wird, zum Beispiel mit gnome-keyring-daemon --unlock --components=secrets (es liest das Passwort von der Standardeingabe).</translation>
    </message>
</context>
<context>
    <name>StartScreen</name>
    <message>
        <source>Connect</source>
        <translation>Verbinden</translation>
    </message>
    <message>
        <source>Dashboard</source>
        <translation>Dashboard</translation>
    </message>
    <message>
        <source>All your storage and files, like on the website</source>
        <translation>Dein ganzer Speicher und alle Dateien, wie auf der Website</translation>
    </message>
</context>
<context>
    <name>TitleBar</name>
    <message>
        <source>Back</source>
        <translation>Zurück</translation>
    </message>
</context>
<context>
    <name>obrisk::host::Notifier</name>
    <message>
        <source>This computer was disconnected from Zenthra</source>
        <translation>Dieser Computer wurde von Zenthra getrennt</translation>
    </message>
    <message>
        <source>Zenthra cannot open your keyring</source>
        <translation>Zenthra kann deinen Schlüsselbund nicht öffnen</translation>
    </message>
    <message>
        <source>The disk is full</source>
        <translation>Der Datenträger ist voll</translation>
    </message>
    <message>
        <source>A transfer failed</source>
        <translation>Eine Übertragung ist fehlgeschlagen</translation>
    </message>
    <message>
        <source>Zenthra cannot watch all shared folders</source>
        <translation>Zenthra kann nicht alle freigegebenen Ordner überwachen</translation>
    </message>
    <message>
        <source>A shared drive is missing</source>
        <translation>Ein freigegebenes Laufwerk fehlt</translation>
    </message>
    <message>
        <source>Pair it again to go on sharing your folders.</source>
        <translation>Kopple ihn erneut, um deine Ordner weiter freizugeben.</translation>
    </message>
    <message>
        <source>Zenthra keeps its sign-in in the keyring. Unlock your keyring, or install one such as GNOME Keyring.</source>
        <translation>Zenthra bewahrt seine Anmeldung im Schlüsselbund auf. Entsperre deinen Schlüsselbund oder installiere einen, etwa GNOME Keyring.</translation>
    </message>
    <message>
        <source>Free some space on the disk. %1</source>
        <translation>Gib Speicherplatz auf dem Datenträger frei. %1</translation>
    </message>
    <message>
        <source>%1 Raise the system&apos;s limit (fs.inotify.max_user_watches) to have changes seen at once.</source>
        <translation>%1 Erhöhe die Grenze des Systems (fs.inotify.max_user_watches), damit Änderungen sofort bemerkt werden.</translation>
    </message>
    <message>
        <source>%1 has been gone for a few minutes. Plug it in again to go on sharing it.</source>
        <translation>%1 fehlt seit einigen Minuten. Schließe es wieder an, um es weiter freizugeben.</translation>
    </message>
    <message>
        <source>Show Zenthra</source>
        <translation>Zenthra anzeigen</translation>
    </message>
</context>
<context>
    <name>obrisk::host::Tray</name>
    <message>
        <source>Show Zenthra</source>
        <translation>Zenthra anzeigen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Open dashboard</source>
        <translation>Dashboard öffnen</translation>
    </message>
    <message>
        <source>Zenthra: connected</source>
        <translation>Zenthra: verbunden</translation>
    </message>
    <message>
        <source>Zenthra: connecting…</source>
        <translation>Zenthra: verbinde …</translation>
    </message>
    <message>
        <source>Zenthra: %1</source>
        <translation>Zenthra: %1</translation>
    </message>
    <message>
        <source>Zenthra: not paired</source>
        <translation>Zenthra: nicht gekoppelt</translation>
    </message>
    <message>
        <source>Zenthra: offline</source>
        <translation>Zenthra: offline</translation>
    </message>
    <message>
        <source>Zenthra: offline. %1</source>
        <translation>Zenthra: offline. %1</translation>
    </message>
    <message>
        <source>Zenthra: sharing paused</source>
        <translation>Zenthra: Freigabe pausiert</translation>
    </message>
    <message>
        <source>Resume sharing</source>
        <translation>Freigabe fortsetzen</translation>
    </message>
    <message>
        <source>Pause sharing</source>
        <translation>Freigabe pausieren</translation>
    </message>
</context>
</TS>
