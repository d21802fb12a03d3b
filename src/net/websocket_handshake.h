// The WebSocket opening handshake, client side (RFC 6455, section 4): the
// upgrade request and the check of the server's answer. Plain functions
// over text; the key's randomness and the SHA-1 come from the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http_head.h"

namespace stelvik::net {

// The upgrade request for `target` (path and query as sent) on `host` (an
// IPv6 literal without brackets) with `port` as the URL wrote it (empty
// when it gave none), with the client's `key` (Base64 of 16 random bytes).
// No other headers: no subprotocols, extensions or cookies.
std::string UpgradeRequest(std::string_view target,
                           std::string_view host,
                           std::string_view port,
                           std::string_view key);

// What the server hashes to prove it read `key`: the key and the
// protocol's GUID. Its SHA-1 in Base64 is the expected
// "Sec-WebSocket-Accept".
std::string AcceptHashInput(std::string_view key);

// Checks the answer to the upgrade request against `accept`, the expected
// "Sec-WebSocket-Accept". Fails with "websocket: bad handshake: status %d"
// for any status but 101, and with "websocket: bad handshake: missing or
// wrong upgrade headers" when Upgrade does not name websocket, Connection
// does not name upgrade, or the accept value differs.
Status CheckUpgradeAnswer(const ResponseHead& head, std::string_view accept);

}  // namespace stelvik::net
