#include "core/ibkr/connect.h"

namespace kelvix::ibkr {

Result<BrokerSession> connect(const Config&) { return fail(Error::config("Interactive Brokers back end not available")); }

}  // namespace kelvix::ibkr
