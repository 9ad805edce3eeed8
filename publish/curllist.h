#pragma once

#include <QByteArrayList>
#include <curl/curl.h>
#include <memory>
#include <new>

namespace tolvane::publish::detail {

// A libcurl string list (the commands of CURLOPT_QUOTE and its kin) that frees itself
// however its scope is left. libcurl reads the list during the transfer: it must outlive
// the perform() it is set for, and be unset from the handle before it goes.
class CurlList
{
public:
    CurlList() = default;
    explicit CurlList(const QByteArrayList &lines)
    {
        for (const QByteArray &line : lines)
            append(line);
    }

    // libcurl keeps a copy of the line.
    void append(const QByteArray &line)
    {
        curl_slist *head = curl_slist_append(m_head.get(), line.constData());
        if (!head)
            throw std::bad_alloc(); // the lines so far stay in the list, freed with it
        if (!m_head)
            m_head.reset(head);
    }

    bool isEmpty() const { return !m_head; }
    curl_slist *get() const { return m_head.get(); }

private:
    struct Free
    {
        void operator()(curl_slist *list) const { curl_slist_free_all(list); }
    };
    std::unique_ptr<curl_slist, Free> m_head;
};

} // namespace tolvane::publish::detail
