#include "publish/outputwriter.h"

#include "publish/textfile.h"

#include <QByteArrayList>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <string>

namespace tolvane::publish {

namespace {

constexpr char EndOfText = 26;
constexpr size_t ChunkSize = 64 * 1024;

// An IPv6 address goes in brackets in a URL, so that the port after it stays apart.
QByteArray urlHost(const QByteArray &address)
{
    return address.contains(':') ? '[' + address + ']' : address;
}

QByteArrayList scriptLines(const OutputRequest &r)
{
    QByteArrayList lines;
    if (r.comments) {
        lines << "// Document re-location file. IP number is written automatically."
              << "// \"port\" is transferred to this file as a value in parenthesis "
              << "// from each HTML page as:"
              << "// <a href=\"javascript:address('8080/newpage.htm')\">New Page</a>"
              << "//"
              << "// The <head> section of each HTML page should contain:"
              << "// <script src=\"[path/]" + r.remoteFile + "\" type=\"text/javascript\"></script>"
              << "// where [path/] is the path of this file relative to the HTML file."
              << " ";
    }
    lines << "function address(port) {"
          << "  IP = \"http://" + urlHost(r.address) + ":\";"
          << "  fulladdr = IP + port;"
          << "  document.location = fulladdr;"
          << "}";
    return lines;
}

// Closes on destruction.
class InputFile
{
public:
    explicit InputFile(const QString &path)
        : m_file(std::fopen(QFile::encodeName(path).constData(), "rb"))
    {
        if (!m_file)
            throw FileError::cannotOpen(path, errno);
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile() { std::fclose(m_file); }

    FILE *get() const { return m_file; }

private:
    FILE *m_file;
};

// Turns template bytes into output bytes as they arrive, so that a line of any length
// costs time in proportion to its length and memory of one chunk.
class TemplateFilter
{
public:
    TemplateFilter(const QByteArray &address, AtomicFile &out)
        : m_address(address.constData(), size_t(address.size())), m_out(out)
    {
        m_buffer.reserve(ChunkSize + 1024);
    }

    // Returns false once a character 26 at the start of a line has ended the input.
    bool feed(const char *data, size_t size)
    {
        for (size_t i = 0; i < size; ++i) {
            const char c = data[i];
            if (m_skipping) {
                if (c == '\n') {
                    endLine();
                    m_skipping = false;
                }
                continue;
            }
            if (m_atLineStart && c == EndOfText)
                return false;
            m_atLineStart = false;
            switch (c) {
            case '\n':
                flushMatch();
                endLine();
                break;
            case '\r':
                // Either part of a CR LF, or a lone CR, which is dropped: never text.
                break;
            case EndOfText:
                flushMatch();
                m_skipping = true;
                break;
            default:
                match(c);
            }
        }
        if (m_buffer.size() >= ChunkSize)
            flush();
        return true;
    }

    void finish()
    {
        if (!m_atLineStart) {
            flushMatch();
            endLine(); // the last line had no break of its own
        }
        flush();
    }

private:
    void match(char c)
    {
        // "{IP}" has no proper prefix that is also a suffix, so a mismatch only ever
        // restarts at a new "{".
        static constexpr char Upper[] = "{IP}";
        static constexpr char Lower[] = "{ip}";
        if (c == Upper[m_matched] || c == Lower[m_matched]) {
            if (++m_matched == 4) {
                m_buffer += m_address;
                m_matched = 0;
            } else {
                m_pending[m_matched - 1] = c;
            }
            return;
        }
        flushMatch();
        if (c == '{') {
            m_pending[0] = c;
            m_matched = 1;
        } else {
            m_buffer += c;
        }
    }

    void flushMatch()
    {
        m_buffer.append(m_pending, size_t(m_matched));
        m_matched = 0;
    }

    void endLine()
    {
        m_buffer += "\r\n";
        m_atLineStart = true;
    }

    void flush()
    {
        m_out.write(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }

    std::string m_address;
    AtomicFile &m_out;
    std::string m_buffer;
    char m_pending[3] = {};
    int m_matched = 0;
    bool m_atLineStart = true;
    bool m_skipping = false;
};

void writeTemplate(const OutputRequest &r)
{
    InputFile in(r.templatePath);
    AtomicFile out(r.outputPath);
    TemplateFilter filter(r.address, out);
    std::string chunk(ChunkSize, '\0');
    for (;;) {
        const size_t n = std::fread(chunk.data(), 1, chunk.size(), in.get());
        if (n > 0 && !filter.feed(chunk.data(), n))
            break;
        if (n < chunk.size()) {
            if (std::ferror(in.get()))
                throw FileError::cannotRead(r.templatePath, errno);
            break;
        }
    }
    filter.finish();
    out.commit();
}

void writeScript(const OutputRequest &r)
{
    AtomicFile out(r.outputPath);
    out.write(scriptLines(r).join("\r\n") + "\r\n");
    out.commit();
}

} // namespace

void Makefile(const OutputRequest &request)
{
    switch (request.mode) {
    case OutputMode::Script:
        writeScript(request);
        break;
    case OutputMode::Template:
        writeTemplate(request);
        break;
    case OutputMode::None:
        break;
    }
}

} // namespace tolvane::publish
