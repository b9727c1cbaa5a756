<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>Agent</name>
    <message numerus="yes">
        <source>Scanning %1… %2 items</source>
        <translation>
            <numerusform>Scanning %1… %2 item</numerusform>
            <numerusform>Scanning %1… %2 items</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 scanned: %2 items</source>
        <translation>
            <numerusform>%1 scanned: %2 item</numerusform>
            <numerusform>%1 scanned: %2 items</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Scan finished: %1 items</source>
        <translation>
            <numerusform>Scan finished: %1 item</numerusform>
            <numerusform>Scan finished: %1 items</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Updated %1 changed folders</source>
        <translation>
            <numerusform>Updated %1 changed folder</numerusform>
            <numerusform>Updated %1 changed folders</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Can&apos;t watch %1 folders for changes: %2. Until then they are rescanned every hour.</source>
        <translation>
            <numerusform>Can&apos;t watch %1 folder for changes: %2. Until then they are rescanned every hour.</numerusform>
            <numerusform>Can&apos;t watch %1 folders for changes: %2. Until then they are rescanned every hour.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ScreenRules</name>
    <message numerus="yes">
        <source>Indexed %1 item(s)</source>
        <translation>
            <numerusform>Indexed %1 item</numerusform>
            <numerusform>Indexed %1 items</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 operation(s) run</source>
        <translation>
            <numerusform>%1 operation run</numerusform>
            <numerusform>%1 operations run</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>Service</name>
    <message numerus="yes">
        <source>Sharing %n folder(s)</source>
        <translation>
            <numerusform>Sharing %n folder</numerusform>
            <numerusform>Sharing %n folders</numerusform>
        </translation>
    </message>
</context>
</TS>
