#include "config/product.h"

#include "config/build_values.h"

#include "product_values.h"

namespace harlume::config {

const ProductSettings& product() {
    // The values live in product.json, which the build also reads for the start page.
    static const ProductSettings settings{
        .app_base_url = HARLUME_APP_BASE_URL,
        .web_app_host = HARLUME_WEB_APP_HOST,
        .apex_domain = HARLUME_APEX_DOMAIN,
        .identifier = HARLUME_IDENTIFIER,
        .update_endpoint = HARLUME_UPDATE_ENDPOINT,
        // minisign public key 46B368B61F7013A7; only the public half is kept in the repository.
        .update_pubkey = std::string(update_pubkey()),
        .new_window_domains = {HARLUME_NEW_WINDOW_DOMAINS},
    };
    return settings;
}

}  // namespace harlume::config
