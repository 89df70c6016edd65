// Hosts the page names in its texts and compares relay URLs with. They must equal the
// program's build settings of the same meaning (the default relay URL above all).
export const MAKER_HOST = 'brindlex.app';
export const UPDATE_HOST = 'updates.brindlex.app';
export const OFFICIAL_RELAY = 'wss://relay.brindlex.app';
export const OFFICIAL_RELAY_HOST = 'relay.brindlex.app';
export const SUPPORT_EMAIL = 'support@brindlex.app';
