# The release site and the update public key are settings of the build: the product's trelm
# verifies manifests only with TRELM_UPDATE_PUBLIC_KEY, and nothing at run time replaces it.
# The default is no key at all (every manifest refused): a key whose private half sits in a
# repository could sign anything.
#
# The tests' material is made here once per build folder with openssl, never committed: an
# Ed25519 key whose private half signs the test releases, and a CA with the release site's
# certificate. trelm-testkey is the same program linked with these instead of the product's.
set(TRELM_RELEASE_BASE "https://releases.orvane.com/trelm/releases" CACHE STRING
  "the release site's base address (HTTPS, its path ending in /releases)")
set(TRELM_UPDATE_PUBLIC_KEY "" CACHE STRING
  "the Ed25519 public key that signs update manifests, standard base64 of 32 bytes")

if(NOT TRELM_RELEASE_BASE MATCHES "^https://[^/]+(/.*)?/releases$")
  message(FATAL_ERROR "TRELM_RELEASE_BASE must be an https address whose path ends in /releases")
endif()
if(NOT TRELM_UPDATE_PUBLIC_KEY STREQUAL "" AND NOT TRELM_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]{43}=$")
  message(FATAL_ERROR "TRELM_UPDATE_PUBLIC_KEY must be the standard base64 of 32 bytes")
endif()

set(TRELM_TEST_RELEASE_DIR ${PROJECT_BINARY_DIR}/test-release)
# The test release site's address: the loopback of whatever network namespace runs it.
set(TRELM_TEST_RELEASE_BASE "https://127.0.0.1:8443/releases")

function(trelm_openssl)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${TRELM_TEST_RELEASE_DIR}
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "making the test release material failed: ${errors}")
  endif()
endfunction()

find_program(TRELM_OPENSSL openssl)
if(TRELM_OPENSSL AND NOT EXISTS ${TRELM_TEST_RELEASE_DIR}/update-key.pub)
  file(MAKE_DIRECTORY ${TRELM_TEST_RELEASE_DIR})
  trelm_openssl(${TRELM_OPENSSL} genpkey -algorithm ed25519 -out update-key.pem)
  trelm_openssl(sh -c "${TRELM_OPENSSL} pkey -in update-key.pem -pubout -outform DER | tail -c 32 | base64 -w0 > update-key.pub.new && mv update-key.pub.new update-key.pub")
  trelm_openssl(${TRELM_OPENSSL} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=trelm test CA"
    -keyout ca-key.pem -out ca.pem)
  trelm_openssl(${TRELM_OPENSSL} req -newkey rsa:2048 -nodes -subj "/CN=releases.trelm.test"
    -keyout site-key.pem -out site.csr)
  file(WRITE ${TRELM_TEST_RELEASE_DIR}/site.ext "subjectAltName=IP:127.0.0.1,DNS:releases.trelm.test\n")
  trelm_openssl(${TRELM_OPENSSL} x509 -req -in site.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial
    -days 3650 -extfile site.ext -out site.pem)
endif()
set(TRELM_TEST_UPDATE_PUBLIC_KEY "")
if(EXISTS ${TRELM_TEST_RELEASE_DIR}/update-key.pub)
  file(READ ${TRELM_TEST_RELEASE_DIR}/update-key.pub TRELM_TEST_UPDATE_PUBLIC_KEY)
  string(STRIP "${TRELM_TEST_UPDATE_PUBLIC_KEY}" TRELM_TEST_UPDATE_PUBLIC_KEY)
endif()

# Writes one settings object: the release base, the public key and the CA file to trust
# (empty: the system's trust store).
function(trelm_update_settings_source out base key ca_file)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/update_settings.cpp.in ${out} @ONLY)
endfunction()
