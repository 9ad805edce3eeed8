#pragma once

// Why an upload failed, in the words the user reads: worked out from libcurl's result and
// what the server said last, without the session that met it.

#include "publish/hosttrust.h"
#include "publish/remotehost.h"

#include <QByteArray>
#include <curl/curl.h>

namespace tolvane::publish {

// What a failed session leaves behind to say why it failed.
struct FailedSession
{
    CURLcode code = CURLE_OK;
    Transport transport = Transport::Ftp;
    QByteArray host;     // as the user knows it: an IPv6 address without its brackets
    QByteArray password; // never shown: masked wherever the server's words are quoted
    bool loggedIn = false;
    QByteArray command;           // the last command sent (a PASS line without its password)
    QByteArray reply;             // the last complete reply
    QByteArray line;              // the last line received, a reply or not
    QByteArray errorText;         // libcurl's own words; over SFTP they stand in for a reply
    QByteArray directory;         // as the user wrote it
    QByteArray resolvedDirectory; // SFTP: the directory taken from the login directory
    HostKeyVerdict hostKey = HostKeyVerdict::Unchecked;
    bool hostKeyGaveUp = false; // nobody answered for an unknown key in time
    QByteArray shownKey;        // SFTP: the key blob the server showed
    QByteArray shownPin;        // FTPS: the pin of the key the server showed
};

QByteArray failureReason(const FailedSession &failed);

namespace detail {

// Ways the server itself ends the control connection: nobody is left to say QUIT to.
bool connectionLost(CURLcode code);

} // namespace detail

} // namespace tolvane::publish
