/*
 * Builds a transfer error from libcurl's result, the peer's reply code and a message.
 */
#include "net/curlerror.h"

namespace tolvane::net {

TransferError::TransferError(CURLcode code, long replyCode, const std::string &what)
    : std::runtime_error(what), m_code(code), m_replyCode(replyCode)
{}

} // namespace tolvane::net
