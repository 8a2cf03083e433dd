# The entitlements the extension and the containing app are signed with, and the check of the
# signing settings. Included by this directory's and app/'s CMakeLists.txt; also runs on its own,
# as the tests do:
#   cmake -DBASE=<.entitlements in the tree> -DOUTPUT=<file> -DIDENTITY=<codesign identity>
#         -DTEAM=<team ID> -DBUNDLE_ID=<bundle id> -DAPP_ID=<containing app's bundle id>
#         -DPACKAGING=<app-extension|system-extension> [-DDISTRIBUTION=<distribution>]
#         [-DFOR=app] [-DPROFILE=<profile>] [-DGENERATOR=<generator>] -P SigningEntitlements.cmake
# FOR=app writes the containing app's file (its own identifiers, no group) after the same checks.
# PROFILE, when defined, is checked as the build checks its profile (other generators than
# Xcode); GENERATOR=Xcode checks what Xcode's automatic signing refuses.
#
# The Network Extension value follows the signing, not the packaging, and is the same for the
# extension and the app: signed for development or the App Store they carry
# packet-tunnel-provider; signed with Developer ID, packet-tunnel-provider-systemextension, and
# only a system extension can be. A profile grants only its own distribution's value, so the files
# in the tree leave it out and it is added here. The distribution (TUNNEL_DISTRIBUTION) is
# development, app-store or developer-id; left empty it is read from the identity's name, and one
# that names a certificate of another kind is refused.
#
# Xcode adds com.apple.application-identifier (TEAMID.<bundle id>) and
# com.apple.developer.team-identifier (TEAMID) to the entitlements it signs with; codesign adds
# nothing. A provisioning profile grants its restricted entitlements, the Network Extension one
# among them, only to a signature that carries the application identifier the profile names, so
# without the two the system refuses to load the extension. They are added whenever a team is
# given.
#
# A system extension also holds the app group TEAMID.<app id>: the Mach service name in its
# Info.plist must lie under a group it holds, or the system refuses to activate it. Xcode adds
# neither the group nor the Network Extension value, so the file Xcode signs with is written by
# this script as well, without the identifiers.

# The group a system extension holds, empty for an app extension.
function(tunnel_app_group packaging team app_id out)
  if(packaging STREQUAL "system-extension")
    set(${out} "${team}.${app_id}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# What every generator needs: a known packaging, and for a system extension the team its group
# and Mach service are named after.
function(tunnel_check_packaging packaging team)
  if(NOT packaging MATCHES "^(app-extension|system-extension)$")
    message(FATAL_ERROR "TUNNEL_EXTENSION_PACKAGING \"${packaging}\" is neither app-extension "
                        "nor system-extension.")
  endif()
  if(packaging STREQUAL "system-extension" AND team STREQUAL "")
    message(FATAL_ERROR
      "A system extension needs TUNNEL_DEVELOPMENT_TEAM: its app group and Mach service name "
      "start with the team ID.")
  endif()
endfunction()

# Identifiers go into the entitlements as they are.
function(tunnel_check_bundle_id variable value)
  if(NOT value MATCHES "^[A-Za-z0-9.-]+$")
    message(FATAL_ERROR "${variable} \"${value}\" is not a bundle identifier "
                        "(letters, digits, '-' and '.').")
  endif()
endfunction()

# The distribution an identity's name shows, or "" when it shows none (ad hoc, unsigned, a
# certificate's SHA-1).
function(tunnel_identity_distribution identity out)
  if(identity MATCHES "^Developer ID")
    set(${out} developer-id PARENT_SCOPE)
  elseif(identity MATCHES "^(Apple Distribution|3rd Party Mac Developer|Mac App Distribution)")
    set(${out} app-store PARENT_SCOPE)
  elseif(identity MATCHES "^(Apple Development|Mac Developer)")
    set(${out} development PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(tunnel_network_extension_value distribution out)
  if(distribution STREQUAL "developer-id")
    set(${out} packet-tunnel-provider-systemextension PARENT_SCOPE)
  else()
    set(${out} packet-tunnel-provider PARENT_SCOPE)
  endif()
endfunction()

# The distribution the bundles are signed for: `chosen` (TUNNEL_DISTRIBUTION) when set, else the
# identity's, else development. Refuses what cannot run.
function(tunnel_distribution identity chosen packaging out)
  tunnel_identity_distribution("${identity}" shown)
  if(chosen STREQUAL "")
    set(distribution "${shown}")
    if(distribution STREQUAL "")
      set(distribution development)
    endif()
  elseif(NOT chosen MATCHES "^(development|app-store|developer-id)$")
    message(FATAL_ERROR "TUNNEL_DISTRIBUTION \"${chosen}\" is none of development, app-store, "
                        "developer-id (or empty: read from the signing identity).")
  else()
    set(distribution "${chosen}")
    if(NOT shown STREQUAL "")
      tunnel_network_extension_value("${shown}" signed_value)
      tunnel_network_extension_value("${chosen}" chosen_value)
      if(NOT signed_value STREQUAL chosen_value)
        message(FATAL_ERROR
          "TUNNEL_DISTRIBUTION is ${chosen} but TUNNEL_CODE_SIGN_IDENTITY \"${identity}\" signs "
          "for ${shown}: the bundles would ask for ${chosen_value}, which no ${shown} profile "
          "grants. Leave TUNNEL_DISTRIBUTION empty, or sign with an identity of that kind.")
      endif()
    endif()
  endif()
  if(distribution STREQUAL "developer-id" AND packaging STREQUAL "app-extension")
    message(FATAL_ERROR
      "Developer ID signing (TUNNEL_CODE_SIGN_IDENTITY \"${identity}\", TUNNEL_DISTRIBUTION "
      "\"${chosen}\") with TUNNEL_EXTENSION_PACKAGING=app-extension: macOS loads a packet-tunnel "
      "app extension only when it is development-signed or comes from the App Store. Outside the "
      "store the provider has to be a system extension "
      "(TUNNEL_EXTENSION_PACKAGING=system-extension); for development sign with "
      "\"Apple Development\".")
  endif()
  set(${out} "${distribution}" PARENT_SCOPE)
endfunction()

# An empty identity leaves the bundle unsigned and "-" signs it ad hoc; any other identity is a
# certificate of a team, which must then be named.
function(tunnel_check_signing identity team bundle_id app_id packaging chosen distribution_out)
  tunnel_check_bundle_id(TUNNEL_BUNDLE_ID "${bundle_id}")
  tunnel_check_bundle_id(TUNNEL_APP_BUNDLE_ID "${app_id}")
  string(LENGTH "${team}" team_length)
  if(NOT team STREQUAL "" AND (NOT team MATCHES "^[A-Z0-9]+$" OR NOT team_length EQUAL 10))
    message(FATAL_ERROR "TUNNEL_DEVELOPMENT_TEAM \"${team}\" is not a team ID "
                        "(ten capital letters and digits).")
  endif()
  tunnel_check_packaging("${packaging}" "${team}")
  tunnel_distribution("${identity}" "${chosen}" "${packaging}" distribution)
  set(${distribution_out} "${distribution}" PARENT_SCOPE)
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
endfunction()

# Outside Xcode a real identity needs the bundle's provisioning profile: the Network Extension
# entitlement is restricted, and the system kills at launch a bundle that claims it with no
# embedded profile granting it. `variable` names the setting that gives the profile.
function(tunnel_check_profile identity profile variable)
  if(identity STREQUAL "" OR identity STREQUAL "-" OR NOT profile STREQUAL "")
    return()
  endif()
  message(FATAL_ERROR
    "Signing with \"${identity}\" outside Xcode needs ${variable}: without an embedded profile "
    "that grants the Network Extension entitlement the system kills the bundle at launch. Give "
    "the profile (from the developer account: the bundle identifier's, with the Network "
    "Extension capability), or use the Xcode generator, which fetches it, or "
    "TUNNEL_CODE_SIGN_IDENTITY=- to sign ad hoc.")
endfunction()

# Xcode's automatic signing does not sign with Developer ID: a Developer ID network extension is
# signed by hand, with its profiles.
function(tunnel_check_xcode_signing distribution)
  if(distribution STREQUAL "developer-id")
    message(FATAL_ERROR
      "Developer ID with the Xcode generator: Xcode's automatic signing does not take a "
      "Developer ID identity. Build with -G Ninja and give TUNNEL_PROVISIONING_PROFILE and "
      "TUNNEL_APP_PROVISIONING_PROFILE, Developer ID profiles of the extension and the app.")
  endif()
endfunction()

# Writes `output` as `base` with the Network Extension value of `distribution`, the app group when
# `app_group` is set and the two identifiers when `team` is (Xcode, which adds them itself, passes
# no team); an unchanged file is left alone, so a configure that changes nothing does not cause a
# new signature.
function(tunnel_write_entitlements base output team bundle_id app_group distribution)
  file(READ "${base}" text)
  if(text MATCHES "com\\.apple\\.developer\\.networking\\.networkextension")
    message(FATAL_ERROR "${base}: holds the Network Extension entitlement, which is added here")
  endif()
  # The note that the value is added has no place in the file that holds it.
  string(REGEX REPLACE "<!--[^>]*-->\n" "" text "${text}")
  tunnel_network_extension_value("${distribution}" value)
  string(CONCAT added
    "\t<key>com.apple.developer.networking.networkextension</key>\n"
    "\t<array>\n"
    "\t\t<string>${value}</string>\n"
    "\t</array>\n")
  if(NOT app_group STREQUAL "")
    string(APPEND added
      "\t<key>com.apple.security.application-groups</key>\n"
      "\t<array>\n"
      "\t\t<string>${app_group}</string>\n"
      "\t</array>\n")
  endif()
  if(NOT team STREQUAL "")
    string(APPEND added
      "\t<key>com.apple.application-identifier</key>\n"
      "\t<string>${team}.${bundle_id}</string>\n"
      "\t<key>com.apple.developer.team-identifier</key>\n"
      "\t<string>${team}</string>\n")
  endif()
  string(FIND "${text}" "</dict>\n</plist>" end REVERSE)
  if(end EQUAL -1)
    message(FATAL_ERROR "${base}: no closing </dict></plist> to add the entitlements to")
  endif()
  string(SUBSTRING "${text}" 0 ${end} head)
  string(SUBSTRING "${text}" ${end} -1 tail)
  string(CONCAT text "${head}" "${added}" "${tail}")
  if(EXISTS "${output}")
    file(READ "${output}" current)
    if(current STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${output}" "${text}")
endfunction()

# Outside Xcode, signs a bundle target after each link with `entitlements`, first embedding
# `profile` when one is given (pass it quoted: it may be empty). A change of entitlements or of
# the bundle version (its Info.plist is written when CMake configures, after the last signature)
# relinks, and so signs again. Developer ID signatures carry a secure timestamp, which
# notarization requires. Xcode signs by itself.
function(tunnel_sign_bundle target entitlements profile distribution)
  if(CMAKE_GENERATOR STREQUAL "Xcode" OR NOT TUNNEL_CODE_SIGN_IDENTITY)
    return()
  endif()
  set(version_stamp ${CMAKE_BINARY_DIR}/bundle-version.txt)
  file(CONFIGURE OUTPUT ${version_stamp} CONTENT "${TUNNEL_BUNDLE_VERSION}\n")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${entitlements} ${version_stamp})
  set(timestamp "")
  if(distribution STREQUAL "developer-id")
    set(timestamp --timestamp)
  endif()
  if(profile)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy ${profile}
              $<TARGET_BUNDLE_CONTENT_DIR:${target}>/embedded.provisionprofile
      VERBATIM)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND codesign --force --options runtime ${timestamp}
            --sign ${TUNNEL_CODE_SIGN_IDENTITY} --entitlements ${entitlements}
            $<TARGET_BUNDLE_DIR:${target}>
    VERBATIM)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tunnel_check_signing("${IDENTITY}" "${TEAM}" "${BUNDLE_ID}" "${APP_ID}" "${PACKAGING}"
                       "${DISTRIBUTION}" distribution)
  if(GENERATOR STREQUAL "Xcode")
    tunnel_check_xcode_signing("${distribution}")
  elseif(DEFINED PROFILE)
    tunnel_check_profile("${IDENTITY}" "${PROFILE}" PROFILE)
  endif()
  if(FOR STREQUAL "app")
    tunnel_write_entitlements("${BASE}" "${OUTPUT}" "${TEAM}" "${APP_ID}" "" "${distribution}")
  else()
    tunnel_app_group("${PACKAGING}" "${TEAM}" "${APP_ID}" app_group)
    tunnel_write_entitlements("${BASE}" "${OUTPUT}" "${TEAM}" "${BUNDLE_ID}" "${app_group}"
                              "${distribution}")
  endif()
endif()
