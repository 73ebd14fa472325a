#pragma once
// The build steps the base machine instance and its model variant share. Internal to the
// machine module.

// The input, output and tray media of the media mode (option machine_io) and the configuration:
// the tape input "TapeIn1" and, unless second_tape_input is false, "TapeIn2" for the electric
// and the air feeder; the tube media; the tape output; the tray ("AT" or "MT", or "NG" as the
// NG place); the ancillary tray when it is possible and configured.
void ka_avatar_make_media(bool second_tape_input, bool ancillary_tray_possible);
