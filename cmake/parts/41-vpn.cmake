# The Touch VPN extension: its files (download, signature check, unpack) and its connection
# inside an account's browser.
target_sources(zr_engine PRIVATE src/zrstudio/engine/vpn.cpp)
target_link_libraries(zr_engine PUBLIC PkgConfig::ARCHIVE)

# Test-time extension packages (zip + CRX3 signing with throw-away keys).
add_library(zr_vpn_testsupport STATIC tests/support/crx3.cpp)
target_include_directories(zr_vpn_testsupport PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
target_link_libraries(zr_vpn_testsupport PUBLIC zr_deps PkgConfig::ARCHIVE)

zr_add_test(NAME test_vpn LABEL unit SOURCES tests/unit/test_vpn.cpp LIBS zr_engine zr_vpn_testsupport)
zr_add_test(NAME test_vpn_files LABEL e2e SOURCES tests/e2e/test_vpn_files.cpp LIBS zr_engine zr_vpn_testsupport zr_testsupport)
zr_add_test(NAME test_vpn_connect LABEL e2e SOURCES tests/e2e/test_vpn_connect.cpp LIBS zr_engine zr_vpn_testsupport zr_testsupport)
