// The addresses the pages link to. The website origin also appears in the shell's
// browser allow-list and in the frame-src of the pages' security policy, so all of them
// come from the same build-time site settings.

export const site = __DUSKVALE_SITE__;

export type LinkKey = 'website' | 'serverInfo' | 'marketplace' | 'account' | 'discord';

export const links: Readonly<Record<LinkKey, string>> = Object.freeze({
  website: `${site.websiteOrigin}/`,
  serverInfo: `${site.websiteOrigin}/server-info`,
  marketplace: `${site.websiteOrigin}/marketplace`,
  account: `${site.websiteOrigin}/profile`,
  discord: site.discordInvite,
});

export function is_link_key(value: string | undefined): value is LinkKey {
  return value !== undefined && Object.prototype.hasOwnProperty.call(links, value);
}
