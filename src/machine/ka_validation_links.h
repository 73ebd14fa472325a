#pragma once
// Hands the pick validation (in the head area) the machine's head and vision object; the
// machine assembly calls it once at start-up, before the automatic run can start.
void ka_validation_links_install();
