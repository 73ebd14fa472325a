#pragma once
// Which nozzle the run's pick planners give a device socket first, by machine model: each
// model's chooser looks the socket's name up in the table of the machine's socket model
// (option machine_io_model) and offers that nozzle when it is free; the paired choosers of the
// two-nozzle models also ask the partner rule. Models without a table take the first free
// nozzle. Both roads use them. Engine thread only; nothing here moves the machine.
#include <functional>
#include <memory>

class CKaNozzle;
class CSlot;

using nozzle_chooser_fn = std::function<std::shared_ptr<CKaNozzle>(const std::shared_ptr<CSlot>&)>;

// The partner rules of the paired-socket models. Allowed when no nozzle carries a chip;
// otherwise the partner (the nozzle at position (index + 1) mod 2 of the head's list) must
// carry a chip bound for the socket's partner ("S1"/"S2", "S3"/"S4" on "S4"; "H1"/"H2",
// "H3"/"H4" on "H4"; "M1"/"M2", "M3"/"M4" on "M8"). Another socket model, another socket
// name or an empty partner refuses.
bool f_partner_allows_sh(const std::shared_ptr<CSlot>& socket, const std::shared_ptr<CKaNozzle>& nozzle);
bool f_partner_allows_m8(const std::shared_ptr<CSlot>& socket, const std::shared_ptr<CKaNozzle>& nozzle);

// The table's nozzle for the socket when that nozzle exists, holds no chip and is in use (and,
// for the paired ones, the partner rule allows it); none otherwise, and none for a socket model
// without a table. A socket name missing from the table raises BE_GENERIC "socket {1} not found.".
std::shared_ptr<CKaNozzle> nozzle_for_socket_sh4(const std::shared_ptr<CSlot>& socket);
std::shared_ptr<CKaNozzle> nozzle_for_socket_sh4_paired(const std::shared_ptr<CSlot>& socket);
std::shared_ptr<CKaNozzle> nozzle_for_socket_m4_paired(const std::shared_ptr<CSlot>& socket);
std::shared_ptr<CKaNozzle> nozzle_for_socket_m8(const std::shared_ptr<CSlot>& socket);

// The chooser of the machine's model (the model catalogue's chooser column of machine_code()).
nozzle_chooser_fn f_socket_nozzle_chooser();
// That chooser asked for the socket.
std::shared_ptr<CKaNozzle> f_socket_nozzle_for_model(const std::shared_ptr<CSlot>& socket);
