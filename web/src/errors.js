// Texts for the normalised error objects.
import { t, tOpt } from './texts.js';

export function trustErrorText(e) {
  if (e?.error === 'refused') return `${tOpt(`trust.errors.byCode.${e.code}`) ?? t('trust.errors.refused')} (${e.code})`;
  if (e?.error === 'badToken') return t('trust.errors.badToken');
  return t('trust.errors.unavailable');
}

// Adding a relay that the engine refuses as invalid says so in relay words.
export function relayErrorText(e, adding = false) {
  if (adding && e?.error === 'refused' && e.code === 'E_IPC_INVALID_PARAMS') return `${t('trust.errors.relayRefused')} (${e.code})`;
  return trustErrorText(e);
}

export function actionErrorText(e) {
  switch (e?.error) {
    case 'refused':
      return `${tOpt(`transfers.actionRefusedBy.${e.code}`) ?? t('transfers.actionRefused')} (${e.code})`;
    case 'unavailable':
    case 'disconnected':
      return t('transfers.unavailable');
    case 'local':
      return t('transfers.failedLocal');
    case 'notText':
      return t('transfers.failedNotText');
    default:
      return `${t('transfers.actionRefused')} (E_IPC_INVALID_PARAMS)`;
  }
}

export function settingsErrorText(e) {
  if (e?.error === 'refused') return `${tOpt(`trust.errors.byCode.${e.code}`) ?? t('trust.errors.refused')} (${e.code})`;
  if (e?.error === 'invalid') return t('trust.errors.refused');
  return t('trust.errors.unavailable');
}
