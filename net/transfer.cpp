/*
 * Runs a libcurl easy transfer on a worker thread while perform() waits in a nested QEventLoop.
 * Callbacks on the worker post TransferEvents to this object; event() turns them into reported()
 * signals, or, for Finished, stores the result and ends the loop. The socket callbacks keep the
 * set of open descriptors under a mutex, so abort() can shut them down and wake a worker blocked
 * on the network, and they number each socket per perform(). The handle may be configured or reset
 * only between transfers, and perform() may not be re-entered.
 */
#include "net/transfer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QPointer>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcNet, "tolvane.net", QtWarningMsg)

namespace tolvane::net {

namespace {

// Registered once, so this type does not collide with any other custom event type.
const QEvent::Type TransferEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

class TransferEvent : public QEvent
{
public:
    // Negative, so it never clashes with EventKind values, which are all positive.
    enum { Finished = -1 };
    TransferEvent(int kind, QByteArray data)
        : QEvent(TransferEventType), kind(kind), data(std::move(data))
    {}
    const int kind;
    const QByteArray data;
};

} // namespace

void initCurl()
{
    static std::once_flag once;
    // call_once runs the global init only once, even when transfers are created from several
    // threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer(QObject *parent) : QObject(parent)
{
    initCurl();
    m_curl = curl_easy_init();
    if (!m_curl)
        throw std::runtime_error("Out of memory: cannot start a network transfer");
    installCallbacks();
}

Transfer::~Transfer()
{
    // Set first, so that callbacks the worker still runs during the join post nothing to an object
    // being destroyed.
    m_destroying = true;
    abort();
    if (m_worker.joinable())
        m_worker.join();
    curl_easy_cleanup(m_curl);
}

void Transfer::reset()
{
    // Resetting the handle would change it under the worker thread that is using it.
    if (m_running)
        throw std::logic_error("Transfer::reset while a transfer runs");
    curl_easy_reset(m_curl);
    // curl_easy_reset also clears the callbacks and the error buffer, so they are installed again.
    installCallbacks();
}

void Transfer::installCallbacks()
{
    curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L); // worker threads must not get SIGALRM
    curl_easy_setopt(m_curl, CURLOPT_ERRORBUFFER, m_errorBuffer);
    // The progress callback runs only when NOPROGRESS is off; it is how an abort request reaches
    // libcurl.
    curl_easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, &Transfer::progressCallback);
    curl_easy_setopt(m_curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
    curl_easy_setopt(m_curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(m_curl, CURLOPT_CLOSESOCKETFUNCTION, &Transfer::closeSocket);
    curl_easy_setopt(m_curl, CURLOPT_CLOSESOCKETDATA, this);
}

CURLcode Transfer::perform()
{
    if (m_running)
        throw std::logic_error("Transfer::perform while a transfer runs");
    m_running = true;
    m_finished = false;
    m_aborted = false;
    m_abortRequested = false;
    // Cleared so that errorText() never shows the text of an earlier failure.
    m_errorBuffer[0] = '\0';
    {
        std::lock_guard lock(m_socketMutex);
        m_socketCount = 0;
        m_socketOrdinals.clear();
    }

    m_worker = std::thread([this] {
        const CURLcode result = curl_easy_perform(m_curl);
        // The result travels as decimal text, CURLE_COULDNT_CONNECT (7) as "7", and event() reads
        // it back with toInt().
        post(TransferEvent::Finished, QByteArray::number(int(result)));
    });

    QPointer<Transfer> self(this);
    QEventLoop loop;
    m_loop = &loop;
    loop.exec();
    if (!self) // destroyed by a handler that ran meanwhile; its destructor joined the worker
        return CURLE_ABORTED_BY_CALLBACK;
    m_loop = nullptr;

    if (!m_finished) {
        // The event loop was told to end (the application quits): stop the transfer
        // and deliver what it still reported, in order.
        abort();
        // Joined before the posted events are sent, so every event the worker posted is already
        // queued.
        m_worker.join();
        // Delivers those events now, on this thread, so that none reaches reported() after
        // perform() returns.
        QCoreApplication::sendPostedEvents(this, TransferEventType);
    } else {
        m_worker.join();
    }
    m_running = false;
    // An abort request changes only a failed result; a transfer that finished with CURLE_OK keeps
    // it.
    if (m_abortRequested && m_result != CURLE_OK) {
        m_aborted = true;
        m_result = CURLE_ABORTED_BY_CALLBACK;
    }
    qCDebug(lcNet) << "transfer ended:" << curl_easy_strerror(m_result);
    return m_result;
}

void Transfer::abort()
{
    m_abortRequested = true;
    // Waking the worker now, rather than at libcurl's next progress call, ends the
    // transfer at once even while it waits for a silent peer.
    std::lock_guard lock(m_socketMutex);
    // shutdown rather than close: libcurl still owns the descriptor and closes it through
    // closeSocket.
    for (const curl_socket_t s : m_openSockets)
        ::shutdown(s, SHUT_RDWR);
}

QByteArray Transfer::errorText() const
{
    if (m_result == CURLE_OK)
        return {};
    // An abort is reported as such, ahead of whatever text libcurl left in the buffer.
    if (m_aborted)
        return QByteArrayLiteral("aborted");
    if (m_errorBuffer[0])
        return QByteArray(m_errorBuffer);
    return QByteArray(curl_easy_strerror(m_result));
}

void Transfer::post(int kind, const QByteArray &data)
{
    if (m_destroying)
        return;
    // postEvent may be called from the worker thread; the events reach this object's thread in the
    // order they were posted.
    QCoreApplication::postEvent(this, new TransferEvent(kind, data));
}

bool Transfer::event(QEvent *e)
{
    if (e->type() != TransferEventType)
        return QObject::event(e);
    const auto *te = static_cast<TransferEvent *>(e);
    if (te->kind == TransferEvent::Finished) {
        m_result = static_cast<CURLcode>(te->data.toInt());
        m_finished = true;
        // m_loop is null when this event is delivered by sendPostedEvents after the loop has
        // already returned.
        if (m_loop)
            m_loop->quit();
        return true;
    }
    emit reported(te->kind, te->data);
    return true;
}

int Transfer::progressCallback(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
    return static_cast<Transfer *>(self)->m_abortRequested ? 1 : 0;
}

curl_socket_t Transfer::openSocket(void *self, curlsocktype, curl_sockaddr *address)
{
    auto *t = static_cast<Transfer *>(self);
    const curl_socket_t s =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (s == CURL_SOCKET_BAD)
        return s;
    int ordinal;
    {
        std::lock_guard lock(t->m_socketMutex);
        t->m_openSockets.insert(s);
        ordinal = t->m_socketCount++;
        t->m_socketOrdinals[s] = ordinal;
        // An abort that came before this socket existed found nothing to shut down, so the new
        // socket is shut down here.
        if (t->m_abortRequested)
            ::shutdown(s, SHUT_RDWR);
    }
    t->post(SocketOpened, QByteArray::number(ordinal));
    return s;
}

int Transfer::closeSocket(void *self, curl_socket_t socket)
{
    auto *t = static_cast<Transfer *>(self);
    int ordinal = -1;
    {
        // Under the lock, so abort() never shuts down a descriptor number already reused.
        std::lock_guard lock(t->m_socketMutex);
        t->m_openSockets.erase(socket);
        // A socket with no recorded ordinal sends no SocketClosed event, so each SocketClosed
        // matches an earlier SocketOpened.
        if (const auto it = t->m_socketOrdinals.find(socket); it != t->m_socketOrdinals.end()) {
            ordinal = it->second;
            t->m_socketOrdinals.erase(it);
        }
        ::close(socket);
    }
    if (ordinal >= 0)
        t->post(SocketClosed, QByteArray::number(ordinal));
    // 0 tells libcurl that the close succeeded.
    return 0;
}

} // namespace tolvane::net
