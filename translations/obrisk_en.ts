<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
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
</TS>
