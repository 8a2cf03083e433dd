# The entitlements the extension is signed with outside Xcode, and the check of the signing
# settings. Included by this directory's CMakeLists.txt; also runs on its own, as the tests do:
#   cmake -DBASE=<PacketTunnel.entitlements> -DOUTPUT=<file> -DIDENTITY=<codesign identity>
#         -DTEAM=<team ID> -DBUNDLE_ID=<bundle id> -P SigningEntitlements.cmake
#
# Xcode adds com.apple.application-identifier (TEAMID.<bundle id>) and
# com.apple.developer.team-identifier (TEAMID) to the entitlements it signs with; codesign adds
# nothing. A provisioning profile grants its restricted entitlements, the Network Extension one
# among them, only to a signature that carries the application identifier the profile names, so
# without the two the system refuses to load the extension. They are added whenever a team is
# given.

# An empty identity leaves the bundle unsigned and "-" signs it ad hoc; any other identity is a
# certificate of a team, which must then be named.
function(tunnel_check_signing identity team bundle_id)
  if(NOT bundle_id MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "TUNNEL_BUNDLE_ID \"${bundle_id}\" is not a bundle identifier "
                        "(letters, digits, '-' and '.').")
  endif()
  string(LENGTH "${team}" team_length)
  if(NOT team STREQUAL "" AND (NOT team MATCHES "^[A-Z0-9]+$" OR NOT team_length EQUAL 10))
    message(FATAL_ERROR "TUNNEL_DEVELOPMENT_TEAM \"${team}\" is not a team ID "
                        "(ten capital letters and digits).")
  endif()
  if(identity STREQUAL "" OR identity STREQUAL "-")
    return()
  endif()
  if(team STREQUAL "")
    message(FATAL_ERROR
      "Signing with \"${identity}\" outside Xcode needs TUNNEL_DEVELOPMENT_TEAM: codesign does "
      "not add com.apple.application-identifier and com.apple.developer.team-identifier as Xcode "
      "does, and without them no provisioning profile grants the Network Extension entitlement. "
      "Set the team, or TUNNEL_CODE_SIGN_IDENTITY= to leave the bundle unsigned "
      "(\"-\" for an ad-hoc signature).")
  endif()
  if(identity MATCHES "^Developer ID")
    message(WARNING
      "TUNNEL_CODE_SIGN_IDENTITY is \"${identity}\": macOS loads a packet-tunnel app extension "
      "only when it is development-signed or comes from the App Store, so sign with "
      "\"Apple Development\". Outside the store a tunnel provider has to be a system extension.")
  endif()
endfunction()

# Writes `output` as `base` with the two identifiers added when `team` is set; an unchanged file
# is left alone, so a configure that changes nothing does not cause a new signature.
function(tunnel_write_entitlements base output team bundle_id)
  file(READ "${base}" text)
  if(NOT team STREQUAL "")
    string(FIND "${text}" "</dict>\n</plist>" end REVERSE)
    if(end EQUAL -1)
      message(FATAL_ERROR "${base}: no closing </dict></plist> to add the team's entitlements to")
    endif()
    string(SUBSTRING "${text}" 0 ${end} head)
    string(SUBSTRING "${text}" ${end} -1 tail)
    string(CONCAT text "${head}"
      "\t<key>com.apple.application-identifier</key>\n"
      "\t<string>${team}.${bundle_id}</string>\n"
      "\t<key>com.apple.developer.team-identifier</key>\n"
      "\t<string>${team}</string>\n"
      "${tail}")
  endif()
  if(EXISTS "${output}")
    file(READ "${output}" current)
    if(current STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${output}" "${text}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tunnel_check_signing("${IDENTITY}" "${TEAM}" "${BUNDLE_ID}")
  tunnel_write_entitlements("${BASE}" "${OUTPUT}" "${TEAM}" "${BUNDLE_ID}")
endif()
