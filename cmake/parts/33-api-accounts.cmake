# Account and proxy routes.
target_sources(zr_api PRIVATE
  src/zrstudio/api/proxy_routes.cpp
  src/zrstudio/api/account_routes.cpp
)
