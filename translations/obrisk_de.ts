<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>Chip</name>
    <message>
        <source>Share %1</source>
        <translation>%1 freigeben</translation>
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
    <name>FilledButton</name>
    <message>
        <source>Working…</source>
        <translation>Wird ausgeführt…</translation>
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
</TS>
