#pragma once
// The links the boot installs for the layers below the engine, which reach what sits above
// them only through these: the trays ask whether the tray is the NG sink and where the main
// tray is, the pick validation and the vision object find their parts in the registry, and the
// tape output asks how many nozzles still hold a chip and has each pocket checked. Installed
// once at boot, before any machine is built; installing again changes nothing.
void bnw_boot_links_install();
