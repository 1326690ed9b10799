# Account and proxy routes.
target_sources(zr_api PRIVATE
  src/zrstudio/api/proxy_routes.cpp
  src/zrstudio/api/account_routes.cpp
)
# The accounts' side keeps the store's proxy passwords with the platform's secret store.
target_link_libraries(zr_api PUBLIC zr_secrets)

zr_add_test(NAME test_proxy_parse LABEL unit SOURCES tests/unit/test_proxy_parse.cpp LIBS zr_api)
zr_add_test(NAME test_proxies LABEL e2e SOURCES tests/e2e/test_proxies.cpp LIBS zr_api CURL::libcurl)
zr_add_test(NAME test_proxies_check LABEL e2e SOURCES tests/e2e/test_proxies_check.cpp
  LIBS zr_api zr_testsupport CURL::libcurl)
zr_add_test(NAME test_accounts LABEL e2e SOURCES tests/e2e/test_accounts.cpp LIBS zr_api CURL::libcurl)
