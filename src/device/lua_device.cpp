#include "device/lua_device.h"

#include <memory>
#include <string>

#include "device/ka_device.h"
#include "lua/lua_bind.h"
#include "lua/scriptify.h"
#include "media/lua_kio_members.h"
#include "motion/ka_clamp.h"

void lua_register_device(lua_State* L) {
  luab::usertype<CKaDevice> type(L, "Device");
  // Scripts hold no clamp, so in practice the second argument is nil: a device without clamp,
  // whose OpenTop and CloseTop do nothing. Any other count or kind finds no constructor.
  type.constructor([](std::string name, luab::nil_or<CKaClamp> clamp) {
    return std::make_shared<CKaDevice>(name, clamp.object);
  });
  lua_kio::bind_common(type);
  type.method("set_vision_readystatus",
              [](CKaDevice& d, std::string key, std::string value) { d.set_vision_readystatus(key, value); })
      .method("get_vision_readystatus", [](CKaDevice& d) { return d.get_vision_readystatus(); })
      .method("OpenTop", [](CKaDevice& d) { d.OpenTop(); })
      .method("CloseTop", [](CKaDevice& d) { d.CloseTop(); })
      .method("validate_ords", [](CKaDevice& d) { return d.validate_ords(); });
}

void lua_device_install() { lua_globals_add(lua_slot::device, lua_register_device); }
