#pragma once

#include <QByteArray>
#include <QObject>

class QEventLoop;
#include <atomic>
#include <curl/curl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tolvane::net {

// Makes sure libcurl's global state is set up; cheap after the first call.
void initCurl();

// One libcurl easy handle whose transfers run on a worker thread.
//
// perform() looks blocking to its caller but waits in a nested event loop, so timer
// ticks, clicks and edits keep being handled while the network is slow. What the
// transfer's callbacks report with post() reaches reported() on this object's thread in
// the order it was posted, and all of it before perform() returns.
class Transfer : public QObject
{
    Q_OBJECT

public:
    enum EventKind {
        SocketOpened = 1, // data: the socket's ordinal, counted from 0 per perform()
        SocketClosed = 2, // data: the same ordinal
        FirstUserEvent = 100,
    };

    explicit Transfer(QObject *parent = nullptr);
    ~Transfer() override;

    // Configure with curl_easy_setopt between transfers, on this object's thread.
    CURL *handle() const { return m_curl; }
    // Back to libcurl's defaults, plus the options every transfer here needs.
    void reset();

    CURLcode perform();
    bool isRunning() const { return m_running; }

    // Ends a running transfer as soon as possible: perform() returns CURLE_ABORTED_BY_CALLBACK.
    void abort();
    bool wasAborted() const { return m_aborted; }
    // For callbacks on the worker thread that wait for something: stop waiting when true.
    bool abortRequested() const { return m_abortRequested; }

    // libcurl's text for the last failed perform(), or empty.
    QByteArray errorText() const;

    // For libcurl callbacks on the worker thread (also fine on this object's thread).
    void post(int kind, const QByteArray &data = {});

signals:
    void reported(int kind, const QByteArray &data);

protected:
    bool event(QEvent *e) override;

private:
    void installCallbacks();
    static int progressCallback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static curl_socket_t openSocket(void *self, curlsocktype purpose, curl_sockaddr *address);
    static int closeSocket(void *self, curl_socket_t socket);

    CURL *m_curl = nullptr;
    char m_errorBuffer[CURL_ERROR_SIZE] = {};
    QEventLoop *m_loop = nullptr;
    bool m_running = false;
    bool m_finished = false;
    bool m_destroying = false;
    std::atomic<bool> m_abortRequested{false};
    bool m_aborted = false;
    CURLcode m_result = CURLE_OK;
    std::thread m_worker;

    std::mutex m_socketMutex;
    std::set<curl_socket_t> m_openSockets;
    std::map<curl_socket_t, int> m_socketOrdinals;
    int m_socketCount = 0;
};

} // namespace tolvane::net
