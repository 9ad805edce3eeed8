// The floor for a publish: one process, bare libcurl, the same work as one headless check
// (fetch the lookup page, take the address out of it, write the script, STOR it).
//   bench_floor LOOKUP_URL FTP_URL USER PASSWORD OUTPUT_FILE

#include <cctype>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <string>

namespace {

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full size * count, because any other count makes libcurl end the transfer with an
// error.
size_t append(char *data, size_t size, size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

// The first dotted quad in the page.
std::string firstAddress(const std::string &page)
{
    for (size_t i = 0; i < page.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(page[i])) ||
            (i > 0 && std::isdigit(static_cast<unsigned char>(page[i - 1]))))
            continue;
        size_t j = i;
        int parts = 0;
        while (parts < 4) {
            size_t digits = 0;
            while (j < page.size() && std::isdigit(static_cast<unsigned char>(page[j])) &&
                   digits < 3) {
                ++j;
                ++digits;
            }
            if (digits == 0)
                break;
            ++parts;
            if (parts < 4) {
                if (j >= page.size() || page[j] != '.')
                    break;
                ++j;
            }
        }
        // j stops right after the fourth group, so the substring is the quad alone.
        if (parts == 4)
            return page.substr(i, j - i);
    }
    // Empty when the page holds no quad, which main treats as a failure.
    return {};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fputs("usage: bench_floor LOOKUP_URL FTP_URL USER PASSWORD OUTPUT_FILE\n", stderr);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *curl = curl_easy_init();

    std::string page;
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &page);
    // Any failure to fetch the lookup page ends the run with status 1.
    if (curl_easy_perform(curl) != CURLE_OK)
        return 1;
    const std::string address = firstAddress(page);
    if (address.empty())
        return 1;

    FILE *out = std::fopen(argv[5], "wb");
    if (!out)
        return 1;
    // The script's lines end in CR LF, and the address goes between the quotes of the IP string.
    std::fprintf(out,
                 "function address(port) {\r\n  IP = \"http://%s:\";\r\n"
                 "  fulladdr = IP + port;\r\n  document.location = fulladdr;\r\n}\r\n",
                 address.c_str());
    // Closed before it is reopened for reading, so the upload sees every byte written.
    std::fclose(out);

    FILE *in = std::fopen(argv[5], "rb");
    if (!in)
        return 1;
    // Clears the lookup's options, its write callback and buffer included, before the upload is
    // set up.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, argv[2]);
    curl_easy_setopt(curl, CURLOPT_USERNAME, argv[3]);
    curl_easy_setopt(curl, CURLOPT_PASSWORD, argv[4]);
    // With no read callback set, libcurl reads the upload from the FILE pointer given as
    // CURLOPT_READDATA.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READDATA, in);
    curl_easy_setopt(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, CURLFTP_CREATE_DIR);
    const CURLcode result = curl_easy_perform(curl);
    std::fclose(in);
    curl_easy_cleanup(curl);
    curl_global_cleanup();
    // 0 only when the STOR succeeded.
    return result == CURLE_OK ? 0 : 1;
}
