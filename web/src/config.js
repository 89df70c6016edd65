// Hosts the page names in its texts and compares relay URLs with: the program's build
// settings of the same meaning. ../hosts.json holds their defaults; a build of the program
// bundles the page with the values it was configured with (cmake/HostSettings.cmake).
import hosts from '../hosts.json' with { type: 'json' };

export const MAKER_HOST = hosts.makerHost;
export const UPDATE_HOST = hosts.updateHost;
export const OFFICIAL_RELAY = hosts.relayUrl;
export const OFFICIAL_RELAY_HOST = new URL(OFFICIAL_RELAY).host;
export const SUPPORT_EMAIL = hosts.supportEmail;
