// The placeholders have no behaviour; this file gives their header to the meta-object compiler.
#include "qk_media.h"
