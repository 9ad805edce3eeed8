#pragma once

#include <curl/curl.h>
#include <stdexcept>
#include <string>

namespace tolvane::net {

// A failed transfer: the libcurl result and, where the peer said something, its last reply.
class TransferError : public std::runtime_error
{
public:
    TransferError(CURLcode code, long replyCode, const std::string &what);

    CURLcode code() const { return m_code; }
    long replyCode() const { return m_replyCode; }

private:
    CURLcode m_code;
    long m_replyCode;
};

} // namespace tolvane::net
