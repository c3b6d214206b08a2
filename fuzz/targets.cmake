# One target per parser family: fuzz/<name>.cpp, seeded from fuzz/seeds/<name>/. Read by the
# fuzz build, which makes them, and by the main build, which runs them as tests.
set(trelm_fuzz_targets json url links codes yaml yaml_edit dns sniff socks5 http_request servers_request
                       core_replies status_probe guardian_state local_settings hook_output core_records
                       release release_manifest latest_tag helper_protocol
                       fleet_records fleet_blobs plist_strings macos_package report_files recovery_descriptor
                       guardian_protocol setup_links transport_replace switch_handoff
                       menu_response_head menu_status)
