#include "core/dxtrade/connect.h"

namespace kelvix::dxtrade {

Result<BrokerSession> connect(const Config&) { return fail(Error::config("DXtrade back end not available")); }

}  // namespace kelvix::dxtrade
