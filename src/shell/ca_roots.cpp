#include "shell/ca_roots.hpp"

namespace shell {

bool trust_only_built_in_roots(CURL* h) {
    // The blob is copied by the handle; the text itself lives as long as the program.
    curl_blob roots{const_cast<char*>(CA_ROOTS_PEM.data()), CA_ROOTS_PEM.size(), CURL_BLOB_NOCOPY};
    return curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK;
}

}  // namespace shell
