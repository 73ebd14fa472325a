// Placeholder until the adapter usage fetch lands from its own branch: removed at that merge.
#include "device/ka_device.h"

void CKaDevice::__usage__() {}
