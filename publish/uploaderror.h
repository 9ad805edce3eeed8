#pragma once

#include <stdexcept>

namespace tolvane::publish {

// A failed upload; what() says in plain words what failed, with the server's reply
// where there was one. It never holds the password.
class UploadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace tolvane::publish
