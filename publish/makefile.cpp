#include "publish/makefile.h"

#include "publish/textfile.h"

#include <QByteArrayList>
#include <QFile>
#include <QLoggingCategory>
#include <cerrno>
#include <cstdio>
#include <string>

namespace tolvane::publish {

namespace {

// Internal, so that the upload can hold a category of the same name.
Q_LOGGING_CATEGORY(lcOutput, "tolvane.publish", QtWarningMsg)

constexpr char EndOfText = 26;
constexpr size_t ChunkSize = 64 * 1024;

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
          << "  IP = \"http://" + r.address + ":\";"
          << "  fulladdr = IP + port;"
          << "  document.location = fulladdr;"
          << "}";
    return lines;
}

// Closes on destruction without a word; close() is the one that reports.
class File
{
public:
    File(FILE *f, const QString &path) : m_file(f), m_path(path) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File()
    {
        if (m_file)
            std::fclose(m_file);
    }

    FILE *get() const { return m_file; }

    void write(const std::string &bytes)
    {
        if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size())
            throw FileError::cannotWrite(m_path, errno);
    }

    void close()
    {
        FILE *f = m_file;
        m_file = nullptr;
        if (std::fclose(f) != 0)
            throw FileError::cannotWrite(m_path, errno);
    }

private:
    FILE *m_file;
    QString m_path;
};

// Turns template bytes into output bytes as they arrive, so that a line of any length
// costs time in proportion to its length and memory of one chunk.
class TemplateFilter
{
public:
    TemplateFilter(const QByteArray &address, File &out)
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
        m_out.write(m_buffer);
        m_buffer.clear();
    }

    std::string m_address;
    File &m_out;
    std::string m_buffer;
    char m_pending[3] = {};
    int m_matched = 0;
    bool m_atLineStart = true;
    bool m_skipping = false;
};

void writeTemplate(const OutputRequest &r)
{
    // The output first: a template that cannot be opened then leaves it empty.
    File out(std::fopen(QFile::encodeName(r.outputPath).constData(), "wb"), r.outputPath);
    if (!out.get())
        throw FileError::cannotCreate(r.outputPath, errno);
    File in(std::fopen(QFile::encodeName(r.templatePath).constData(), "rb"), r.templatePath);
    if (!in.get())
        throw FileError::cannotOpen(r.templatePath, errno);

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
    out.close();
}

} // namespace

void Makefile(const OutputRequest &request)
{
    switch (request.mode) {
    case OutputMode::Script:
        // The script is regenerated before every upload; a failure here is not the
        // user's to see, and what was written so far stays.
        try {
            writeLines(request.outputPath, scriptLines(request));
        } catch (const std::exception &e) {
            qCDebug(lcOutput) << "script not written:" << e.what();
        }
        break;
    case OutputMode::Template:
        writeTemplate(request);
        break;
    case OutputMode::None:
        break;
    }
}

} // namespace tolvane::publish
