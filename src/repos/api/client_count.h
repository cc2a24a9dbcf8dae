// The number of desktop clients connected to the push channel, as the
// push channel's count listener last stored it; the online check reads it.
// All functions are safe for concurrent use (one atomic value).
#pragma once

#include <cstdint>

namespace repos::api {

void SetJavaClientConnectionCount(int32_t count);
int32_t JavaClientConnectionCount();
// True when the stored count is above 0.
bool IsJavaClientConnected();

}  // namespace repos::api
