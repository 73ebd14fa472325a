#pragma once
// The machine instance of the one-nozzle models: the base instance with a build of its own (the
// variant head and nozzle, the clamp-less variant devices, one tape input, no socket clamps, no
// CPK mark point, a fixed camera only where the model has one). Configuration load, open, close
// and release are the base's and act on what the build put into the registry. The
// instance-making function picks it for the models the catalogue marks as built by the variant.
#include "machine/ka_avatar.h"

class CKaAvatar_brellund : public CKaAvatar {
 public:
  CKaAvatar_brellund() = default;
  ~CKaAvatar_brellund() override;
  // Fills the registry for the machine code; expects the collections empty (as Release leaves
  // them). Entries it never fills keep what they held. A failing part throws.
  int Create() override;
};
