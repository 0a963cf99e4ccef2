<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>BrowserWindow</name>
    <message><source>rlv26 machine</source><translation>rlv26-Maschine</translation></message>
    <message><source>Version %1, built %2 at %3</source><translation>Version %1, erstellt am %2 um %3</translation></message>
    <message><source>Meat</source><translation>Werkstück</translation></message>
    <message><source>what the machine works on</source><translation>woran die Maschine arbeitet</translation></message>
    <message><source>Mode</source><translation>Betriebsart</translation></message>
    <message><source>how it works</source><translation>wie sie arbeitet</translation></message>
    <message><source>Machine API</source><translation>Maschinen-API</translation></message>
    <message><source>Port</source><translation>Port</translation></message>
    <message><source>Reload</source><translation>Neu laden</translation></message>
    <message><source>Served by this program: %1</source><translation>Von diesem Programm geliefert: %1</translation></message>
</context>
</TS>
