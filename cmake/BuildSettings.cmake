# Deployment settings, fixed when the program is built and written into one generated source.
# Nothing reads them from the environment at run time. The defaults name hosts under the
# reserved ".example" domain until a deployment sets its own.

set(KESH_PRODUCTION_ORIGIN "https://app.orvanta.example" CACHE STRING
    "The production web origin: scheme https and a host, no port, no path, no trailing slash")
set(KESH_BACKEND_HOST "api.orvanta.example" CACHE STRING "The backend host (no scheme, no port)")
set(KESH_REALTIME_HOST "realtime.orvanta.example" CACHE STRING "The realtime host (no scheme, no port)")
set(KESH_UPDATER_ENDPOINTS "" CACHE STRING
    "Update endpoint URLs separated by ';' (may hold {{current_version}}, {{target}}, {{arch}}, {{bundle_type}})")
set(KESH_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzU3MTI1QTVFNDI4MjlGMApSV1R3S1Nqa3BTVnhkZHA3cGFtd3BQSGl1YzN2R3FlS3BPYkZ5cy93dWxLaHFuTmdzaDM3Mm5WUQo="
    CACHE STRING "Standard Base64 of the minisign public-key file that signs updates (152 characters)")

if(NOT KESH_PRODUCTION_ORIGIN MATCHES "^https://[a-z0-9.-]+$")
  message(FATAL_ERROR "KESH_PRODUCTION_ORIGIN must be https:// followed by a lower-case host only")
endif()
foreach(host_setting KESH_BACKEND_HOST KESH_REALTIME_HOST)
  if(NOT ${host_setting} MATCHES "^[a-z0-9.-]+$")
    message(FATAL_ERROR "${host_setting} must be a lower-case host name")
  endif()
endforeach()
string(LENGTH "${KESH_UPDATER_PUBKEY}" kesh_pubkey_length)
if(NOT kesh_pubkey_length EQUAL 152 OR NOT KESH_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "KESH_UPDATER_PUBKEY must be 152 characters of standard Base64")
endif()
string(REGEX REPLACE "^https://" "" KESH_PRODUCTION_HOST "${KESH_PRODUCTION_ORIGIN}")
