// The configuration object's members that forward no key of their own name; the others are
// generated from the key catalogue.
#include "config/config.h"
#include "core/json_utils.h"
#include "qk_access.h"
#include "qk_config.h"

bool QkConfig::conf_comizoa_fake() const { return ::conf_comizoa_fake(); }

// The configuration has no such key: the machine's lock is never checked.
bool QkConfig::conf_machine_lock_ensure() const { return false; }

QString QkConfig::comizoa_limit() const { return qk::text_from(json_compact(conf_comizoa_limit_json())); }

QString QkConfig::mercurius_gain() const { return qk::text_from(json_compact(conf_mercurius_gain_json())); }
