# One build-time configuration for the program and the pages: config/site.json gives the defaults,
# cache settings override them, and the effective values are written to the build tree for both.
file(READ ${CMAKE_SOURCE_DIR}/config/site.json DV_SITE_JSON)
string(JSON DV_SITE_DOMAIN GET ${DV_SITE_JSON} websiteDomain)
string(JSON DV_SITE_ORIGIN GET ${DV_SITE_JSON} websiteOrigin)
string(JSON DV_SITE_DISCORD GET ${DV_SITE_JSON} discordInvite)
string(JSON DV_SITE_PATCHING GET ${DV_SITE_JSON} patchingUrl)

set(DUSKVALE_DEFAULT_PATCHING_URL "${DV_SITE_PATCHING}" CACHE STRING "Built-in patch server base address (https)")
set(DUSKVALE_WEBSITE_DOMAIN "${DV_SITE_DOMAIN}" CACHE STRING "The project website's domain name")
set(DUSKVALE_WEBSITE_ORIGIN "${DV_SITE_ORIGIN}" CACHE STRING "The project website's https origin")
set(DUSKVALE_DISCORD_INVITE "${DV_SITE_DISCORD}" CACHE STRING "The community chat invitation address (https)")
set(UPDATER_PUBLIC_KEY "" CACHE STRING "minisign public key that signs launcher installers; empty disables launcher updates")

foreach(url_setting DUSKVALE_DEFAULT_PATCHING_URL DUSKVALE_WEBSITE_ORIGIN DUSKVALE_DISCORD_INVITE)
  if(NOT "${${url_setting}}" MATCHES "^https://")
    message(FATAL_ERROR "${url_setting} must be an https address, got '${${url_setting}}'")
  endif()
endforeach()

set(DV_EFFECTIVE_SITE_JSON ${CMAKE_BINARY_DIR}/generated/site.json)
string(JSON DV_SITE_OUT SET "${DV_SITE_JSON}" websiteDomain "\"${DUSKVALE_WEBSITE_DOMAIN}\"")
string(JSON DV_SITE_OUT SET "${DV_SITE_OUT}" websiteOrigin "\"${DUSKVALE_WEBSITE_ORIGIN}\"")
string(JSON DV_SITE_OUT SET "${DV_SITE_OUT}" discordInvite "\"${DUSKVALE_DISCORD_INVITE}\"")
string(JSON DV_SITE_OUT SET "${DV_SITE_OUT}" patchingUrl "\"${DUSKVALE_DEFAULT_PATCHING_URL}\"")
file(CONFIGURE OUTPUT ${DV_EFFECTIVE_SITE_JSON} CONTENT "${DV_SITE_OUT}\n")
