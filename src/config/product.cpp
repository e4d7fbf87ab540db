#include "config/product.h"

#include "config/build_values.h"

#include "base/url/url.h"
#include "product_values.h"
#include "quarn/error.h"

namespace harlume::config {

const ProductSettings& product() {
    // The values live in product.json, which the build also reads for the start page.
    static const ProductSettings settings{
        .app_base_url = HARLUME_APP_BASE_URL,
        .apex_domain = HARLUME_APEX_DOMAIN,
        .identifier = HARLUME_IDENTIFIER,
        .update_endpoint = HARLUME_UPDATE_ENDPOINT,
        // minisign public key 46B368B61F7013A7; only the public half is kept in the repository.
        .update_pubkey = std::string(update_pubkey()),
        .new_window_domains = {HARLUME_NEW_WINDOW_DOMAINS},
    };
    return settings;
}

std::string web_app_host(const ProductSettings& settings) {
    const auto address = url::Url::parse(settings.app_base_url);
    if (!address || address->hostname().empty()) {
        quarn::fatal("the web application's address has no host", settings.app_base_url);
    }
    return address->hostname();
}

}  // namespace harlume::config
