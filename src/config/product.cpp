#include "config/product.h"

namespace harlume::config {

const ProductSettings& product() {
    static const ProductSettings settings{
        .app_base_url = "https://app.harlume.com",
        .web_app_host = "app.harlume.com",
        .apex_domain = "harlume.com",
        .identifier = "com.harlume.desktop",
        .update_endpoint = "https://harlume.com/desktop/latest-mac.json",
        // minisign public key 46B368B61F7013A7; only the public half is kept in the repository.
        .update_pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDZCMzY4QjYxRjcwMTNBNwpSV1NuRTNBZnRtaXpSdUUw"
                         "K2EwL1pJcXU2MDcrdnhFcVBJZEQzZTlYelBzeFFBY2JmWllCa3JsOAo=",
        .new_window_domains = {"harlume.com", "google.com", "apple.com", "microsoftonline.com", "live.com",
                               "linkedin.com", "shopify.com", "stripe.com"},
    };
    return settings;
}

}  // namespace harlume::config
