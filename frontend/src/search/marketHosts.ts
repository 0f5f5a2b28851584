// The marketplace's two hosts as the front end needs them: the web host that product
// page addresses must name and the host product images come from. The shell supplies
// them as `window.__NIVRA__.market` = {webHost, imageHost} (test runs point them at
// local stand-ins, port included); without that the public hosts apply.

export interface MarketHosts {
  /** Host (and port, when not the default) of the marketplace's web pages, e.g. "kream.co.kr". */
  webHost: string;
  /** Host (and port) of the marketplace's product images. */
  imageHost: string;
}

export const DEFAULT_MARKET_HOSTS: MarketHosts = Object.freeze({
  webHost: 'kream.co.kr',
  imageHost: 'kream-phinf.pstatic.net',
});

// Lower-case DNS labels joined by dots, optionally followed by ":" and a port.
const HOST = /^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*(:[1-9][0-9]{0,4})?$/;

/** True for a lower-case host name with an optional port (1 to 65535). */
export function isMarketHost(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > 253 || !HOST.test(value)) return false;
  const port = value.split(':')[1];
  return port === undefined || Number(port) <= 65535;
}

// A data member of a record, read through its descriptor so no getter runs.
function dataMember(record: object, name: string): unknown {
  const descriptor = Object.getOwnPropertyDescriptor(record, name);
  return descriptor && 'value' in descriptor ? descriptor.value : undefined;
}

/**
 * The hosts the shell supplies, when it supplies both well formed; otherwise the
 * public ones. Never throws. Read when an adapter is made, as the shell flag is.
 */
export function marketHosts(): MarketHosts {
  try {
    const shell = dataMember(globalThis, '__NIVRA__');
    if (typeof shell !== 'object' || shell === null) return DEFAULT_MARKET_HOSTS;
    const market = dataMember(shell, 'market');
    if (typeof market !== 'object' || market === null) return DEFAULT_MARKET_HOSTS;
    const webHost = dataMember(market, 'webHost');
    const imageHost = dataMember(market, 'imageHost');
    if (!isMarketHost(webHost) || !isMarketHost(imageHost)) return DEFAULT_MARKET_HOSTS;
    return { webHost, imageHost };
  } catch {
    return DEFAULT_MARKET_HOSTS;
  }
}
