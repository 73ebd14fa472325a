/*
 * Picks the nozzle that is to serve a given socket, by fixed tables per socket model. The machine
 * code selects a chooser; the table choosers share choose_from, which maps the socket name to a
 * nozzle index and returns that nozzle only if it is free and in use. Paired choosers add a
 * partner rule that reads the destination of the chip on the neighbouring nozzle, so a chip's
 * destination must be recorded before the second nozzle is chosen. Null means no nozzle can serve
 * the socket now.
 */
#include "run/brave_input_choosers.h"

#include <map>
#include <string>
#include <vector>

#include "core/botex.h"
#include "core/locale.h"
#include "core/machine_id.h"
#include "core/machine_models.h"
#include "engine/bnw_counts.h"
#include "head/ka_nozzle.h"
#include "machine/ka_avatar.h"
#include "options/options.h"
#include "records/parcel.h"
#include "run/brave_input_admission.h"

namespace {

// Socket name -> nozzle index, per socket model.
using socket_table = std::map<std::string, int>;
using chooser_tables = std::map<std::string, socket_table>;

// One nozzle per socket, in order. The table is built on the first call and shared afterwards.
const chooser_tables& sh4_tables() {
  static const chooser_tables t = {
      {"S4", {{"S1", 0}, {"S2", 1}, {"S3", 2}, {"S4", 3}}},
      {"H4", {{"H1", 0}, {"H2", 1}, {"H3", 2}, {"H4", 3}}},
  };
  return t;
}

// Only nozzles 0 and 1 serve here: odd sockets go to 0 and even ones to 1.
const chooser_tables& sh4_paired_tables() {
  static const chooser_tables t = {
      {"S4", {{"S1", 0}, {"S2", 1}, {"S3", 0}, {"S4", 1}}},
      {"H4", {{"H1", 0}, {"H2", 1}, {"H3", 0}, {"H4", 1}}},
  };
  return t;
}

const chooser_tables& m4_paired_tables() {
  static const chooser_tables t = {
      {"M4", {{"M1", 0}, {"M2", 1}, {"M3", 0}, {"M4", 1}, {"M5", 0}, {"M6", 1}, {"M7", 0}, {"M8", 1}}},
  };
  return t;
}

// Eight sockets share four nozzles, repeating after the fourth: M6 is served by nozzle index (6 -
// 1) % 4 = 1, as M2 is.
const chooser_tables& m8_tables() {
  static const chooser_tables t = {
      {"M8", {{"M1", 0}, {"M2", 1}, {"M3", 2}, {"M4", 3}, {"M5", 0}, {"M6", 1}, {"M7", 2}, {"M8", 3}}},
  };
  return t;
}

// The partner socket a chip on the partner nozzle must be bound for, per socket model.
const chooser_tables& partner_tables() {
  // The values are socket numbers, not nozzle indexes: S1 pairs with S2, and S3 with S4.
  static const chooser_tables t = {
      {"S4", {{"S1", 2}, {"S2", 1}, {"S3", 4}, {"S4", 3}}},
      {"H4", {{"H1", 2}, {"H2", 1}, {"H3", 4}, {"H4", 3}}},
      {"M8", {{"M1", 2}, {"M2", 1}, {"M3", 4}, {"M4", 3}}},
  };
  return t;
}

// Lets a second chip join only if the chip already carried is bound for the neighbouring socket.
// For "S3" on nozzle 0 under "S4", the partner number is 4 and the partner position is (0 + 1) % 2
// = 1, so nozzle 1 must hold a chip bound for "S4".
bool partner_allows(const std::string& rule_model, const std::shared_ptr<CSlot>& socket,
                    const std::shared_ptr<CKaNozzle>& nozzle) {
  // With no nozzle in use as counted here there is no partner to match, so the first chip may go
  // to either socket of a pair.
  if (f_count_used_nozzles() == 0) return true;
  if (!socket || !nozzle) return false;
  const std::string model = options_get_machine_io_model();
  if (model != rule_model) return false;
  const auto& row = partner_tables().at(rule_model);
  const auto found = row.find(socket->GetSlotName());
  if (found == row.end()) return false;
  const auto nozzles = ka_nozzles();
  const size_t position = static_cast<size_t>((nozzle->index() + 1) % 2);
  // The negative index is tested first, so a position computed from it is never used to index the
  // list.
  if (nozzle->index() < 0 || position >= nozzles.size() || !nozzles[position]) return false;
  const auto chip = nozzles[position]->Payload();
  if (!chip) return false;
  // The model's first letter plus the number gives the socket name, such as "H" and 2 for "H2".
  const std::string partner = rule_model.substr(0, 1) + std::to_string(found->second);
  return f_payload_socket_name(chip) == partner;
}

std::shared_ptr<CKaNozzle> choose_from(const chooser_tables& tables, const std::shared_ptr<CSlot>& socket,
                                       bool (*partner_rule)(const std::shared_ptr<CSlot>&,
                                                            const std::shared_ptr<CKaNozzle>&)) {
  if (!socket) return nullptr;
  const auto table = tables.find(options_get_machine_io_model());
  if (table == tables.end()) return nullptr;
  const std::string& name = socket->GetSlotName();
  const auto found = table->second.find(name);
  // A socket name missing from a known model's table is an error, while an unknown model or a busy
  // nozzle simply gives null.
  if (found == table->second.end())
    BOTEX_THROW(BE_GENERIC, botex_info_json(translate_text("socket {1} not found.", name)));
  const auto nozzles = ka_nozzles();
  const int index = found->second;
  // Guards against a machine with fewer nozzles than the table names.
  if (index < 0 || static_cast<size_t>(index) >= nozzles.size()) return nullptr;
  const auto& nozzle = nozzles[static_cast<size_t>(index)];
  // The table names one nozzle per socket, so when it is busy or not in use no other is tried.
  if (!nozzle || nozzle->Payload() || !nozzle->IsUsed()) return nullptr;
  if (partner_rule && !partner_rule(socket, nozzle)) return nullptr;
  return nozzle;
}

}  // namespace

bool f_partner_allows_sh(const std::shared_ptr<CSlot>& socket, const std::shared_ptr<CKaNozzle>& nozzle) {
  const std::string model = options_get_machine_io_model();
  // Models other than "H4" are judged by the "S4" rule, which then refuses any model that is not
  // "S4" once a nozzle is in use.
  return partner_allows(model == "H4" ? "H4" : "S4", socket, nozzle);
}

bool f_partner_allows_m8(const std::shared_ptr<CSlot>& socket, const std::shared_ptr<CKaNozzle>& nozzle) {
  return partner_allows("M8", socket, nozzle);
}

std::shared_ptr<CKaNozzle> nozzle_for_socket_sh4(const std::shared_ptr<CSlot>& socket) {
  return choose_from(sh4_tables(), socket, nullptr);
}

std::shared_ptr<CKaNozzle> nozzle_for_socket_sh4_paired(const std::shared_ptr<CSlot>& socket) {
  return choose_from(sh4_paired_tables(), socket, &f_partner_allows_sh);
}

std::shared_ptr<CKaNozzle> nozzle_for_socket_m4_paired(const std::shared_ptr<CSlot>& socket) {
  return choose_from(m4_paired_tables(), socket, &f_partner_allows_m8);
}

std::shared_ptr<CKaNozzle> nozzle_for_socket_m8(const std::shared_ptr<CSlot>& socket) {
  return choose_from(m8_tables(), socket, nullptr);
}

nozzle_chooser_fn f_socket_nozzle_chooser() {
  // The chooser follows the machine code, but choose_from looks up its table by the socket model
  // in the options. The two settings must agree, or the table chooser returns null for each
  // socket.
  const model_row* row = model_row_of(machine_code());
  // A machine code without a model row falls back on the first free nozzle.
  switch (row ? row->chooser : nozzle_chooser::first_free) {
    case nozzle_chooser::sh4: return &nozzle_for_socket_sh4;
    case nozzle_chooser::sh4_paired: return &nozzle_for_socket_sh4_paired;
    case nozzle_chooser::m4_paired: return &nozzle_for_socket_m4_paired;
    case nozzle_chooser::m8: return &nozzle_for_socket_m8;
    case nozzle_chooser::first_free: break;
  }
  return &default_nozzle_chooser;
}

std::shared_ptr<CKaNozzle> f_socket_nozzle_for_model(const std::shared_ptr<CSlot>& socket) {
  return f_socket_nozzle_chooser()(socket);
}
