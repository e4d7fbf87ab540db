// The product's own settings: addresses, identity and update key, read from product.json. Kept in one place so that
// a test can build a context with values of its own.
#pragma once

#include <string>
#include <vector>

namespace harlume::config {

struct ProductSettings {
    // Origin of the hosted web application, without a trailing "/"; its host is the web application's host.
    std::string app_base_url;
    // The product's apex domain (its www host is "www." + apex).
    std::string apex_domain;
    // Reverse-DNS bundle identifier; names the data and config directories and the single-instance socket.
    std::string identifier;
    // Address of the release description.
    std::string update_endpoint;
    // Base64 text of the minisign public-key file that every update archive is verified against.
    std::string update_pubkey;
    // Registrable domains whose pages may open as pop-up windows inside the application, in order.
    std::vector<std::string> new_window_domains;
};

[[nodiscard]] const ProductSettings& product();

// The host of `settings.app_base_url`; an address that does not parse, or has no host, is fatal.
[[nodiscard]] std::string web_app_host(const ProductSettings& settings);

}  // namespace harlume::config
