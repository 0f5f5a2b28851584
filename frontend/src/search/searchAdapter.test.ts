import { afterEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { DEFAULT_MARKET_HOSTS, marketHosts } from './marketHosts';
import { callPatiently, createSearchAdapter, PATIENT_MAX_TRIES, type SearchAdapter } from './searchAdapter';
import { readOptionsReply, readSearchReply, readSizeQuotesReply } from './searchReplies';

const HOSTS = { webHost: 'kream.localhost:34567', imageHost: 'img.localhost:34567' };
const IMAGE = 'https://img.localhost:34567/a/b_1.png?type=l&v=2';

function candidate(overrides: Record<string, unknown> = {}) {
  return {
    productId: '12345',
    name: '나이키 덩크 로우',
    nameKo: '나이키 덩크 로우',
    nameEn: 'Nike Dunk Low',
    brand: 'Nike',
    modelNo: 'DD1391-100',
    image: IMAGE,
    url: 'https://kream.localhost:34567/products/12345',
    ...overrides,
  };
}

function size(s: string, i: number, overrides: Record<string, unknown> = {}) {
  return { size: s, optionId: i + 1, productId: '12345', key: s, name: s, nameDisplay: s, displayOrder: i, ...overrides };
}

const sizes = (n: number) => Array.from({ length: n }, (_, i) => size(String(200 + i), i));

const fail = (): never => {
  throw new Error('rejected');
};

describe('search reply check', () => {
  const reply = (overrides: Record<string, unknown> = {}, candidates: unknown[] = [candidate()]) => ({
    keyword: 'dunk',
    candidates,
    cached: false,
    ...overrides,
  });

  it.each([
    ['a keyword equal to the trimmed request', reply(), IMAGE],
    ['a keyword differing from the trimmed request', reply({ keyword: 'dunk low' }), 'rejected'],
    ['an empty model number', reply({}, [candidate({ modelNo: '' })]), 'rejected'],
    ['a control character in a name', reply({}, [candidate({ name: 'a\nb' })]), 'rejected'],
    ['an image on another host', reply({}, [candidate({ image: 'https://evil.localhost/a.png' })]), 'rejected'],
    ['an image address that only starts like the image host', reply({}, [candidate({ image: 'https://img.localhost:34567.evil/a.png' })]), 'rejected'],
    ['an http image on the image host', reply({}, [candidate({ image: 'http://img.localhost:34567/a.png' })]), 'rejected'],
    ['a bad path on the image host', reply({}, [candidate({ image: 'https://img.localhost:34567/a b.png' })]), null],
    ['a fragment on the image host', reply({}, [candidate({ image: 'https://img.localhost:34567/a.png#x' })]), null],
    ['a product page of another product', reply({}, [candidate({ url: 'https://kream.localhost:34567/products/99' })]), 'rejected'],
    ['a product page on the public host', reply({}, [candidate({ url: 'https://kream.co.kr/products/12345' })]), 'rejected'],
    ['a product number with a leading zero', reply({}, [candidate({ productId: '012', url: 'https://kream.localhost:34567/products/012' })]), 'rejected'],
    ['the same product twice', reply({}, [candidate(), candidate()]), 'rejected'],
    ['21 candidates', reply({}, Array.from({ length: 21 }, (_, i) => candidate({ productId: String(i + 1), url: `https://kream.localhost:34567/products/${i + 1}` }))), 'rejected'],
    ['an extra candidate member', reply({}, [{ ...candidate(), price: 1 }]), 'rejected'],
    ['a missing cached flag', { keyword: 'dunk', candidates: [] }, 'rejected'],
  ])('%s', (_label, value, image) => {
    const read = () => readSearchReply(value, '  dunk ', HOSTS, fail);
    if (image === 'rejected') expect(read).toThrow('rejected');
    else expect(read().candidates[0].image).toBe(image);
  });
});

describe('options reply check', () => {
  const reply = (list: unknown[], overrides: Record<string, unknown> = {}) => ({ productId: '12345', sizes: list, complete: false, cached: true, ...overrides });

  it.each([
    ['two sizes in order', reply(sizes(2), { inventory: 'read' }), true],
    ['200 sizes', reply(sizes(200)), true],
    ['201 sizes', reply(sizes(201)), false],
    ['no sizes', reply([]), false],
    ['displayOrder 0, 2', reply([size('250', 0), size('260', 2)]), false],
    ['a size with surrounding blanks', reply([size(' 250', 0)]), false],
    ['the same size twice', reply([size('250', 0), size('250', 1)]), false],
    ['an option id of 0', reply([size('250', 0, { optionId: 0 })]), false],
    ['a size of another product', reply([size('250', 0, { productId: '9' })]), false],
    ['a complete list', reply(sizes(1), { complete: true }), false],
    ['an unknown inventory state', reply(sizes(1), { inventory: 'partial' }), false],
  ])('%s', (_label, value, ok) => {
    const read = () => readOptionsReply(value, '12345', fail);
    if (ok) expect(read().sizes.map((s) => s.displayOrder)).toEqual((value.sizes as Array<{ displayOrder: number }>).map((_, i) => i));
    else expect(read).toThrow('rejected');
  });
});

describe('size quotes reply check', () => {
  const quote = (s: string, overrides: Record<string, unknown> = {}) => ({ size: s, status: 'ok', recentTradePrice: 150_000, lowestAsk: null, ...overrides });
  const reply = (quotes: unknown[]) => ({ productId: '12345', quotes, observedAt: 1_700_000_000_000 });

  it.each([
    ['proven and unproven quotes', reply([quote('250'), quote('260', { status: 'unproven', recentTradePrice: null })]), true],
    ['an unproven quote with a price', reply([quote('250'), quote('260', { status: 'unproven', lowestAsk: 90_000 })]), false],
    ['quotes in another order', reply([quote('260'), quote('250')]), false],
    ['one quote missing', reply([quote('250')]), false],
    ['a price above 100,000,000', reply([quote('250', { recentTradePrice: 100_000_001 }), quote('260')]), false],
  ])('%s', (_label, value, ok) => {
    const read = () => readSizeQuotesReply(value, '12345', ['250', '260'], fail);
    if (ok) expect(read().quotes).toHaveLength(2);
    else expect(read).toThrow('rejected');
  });
});

describe('search adapter inside the shell', () => {
  let shell: FakeShell;
  let adapter: SearchAdapter;
  const reports = () => shell.callsOf('support_record').map((c) => (c.args as { payload: unknown }).payload);

  function start() {
    shell = installFakeShell();
    adapter = createSearchAdapter('lab-main', { hosts: HOSTS });
  }
  afterEach(() => shell.remove());

  it('sends the workspace and keyword and returns the checked reply', async () => {
    start();
    expect(adapter.available).toBe(true);
    const pending = adapter.search(' dunk ');
    const [sent] = shell.callsOf('kream_product_search');
    expect(sent.args).toEqual({ payload: { workspace: 'lab-main', keyword: ' dunk ' } });
    sent.resolve({ keyword: 'dunk', candidates: [candidate()], cached: true });
    expect((await pending).candidates.map((c) => c.productId)).toEqual(['12345']);
    expect(reports()).toEqual([]);
  });

  it.each([
    ['a listed code', { code: 'SEARCH_PAGE', message: 'x' }, 'SEARCH_PAGE', 'SEARCH_PAGE'],
    ['a busy tab', { code: 'WORK_BUSY' }, 'WORK_BUSY', undefined],
    ['a catalogue code outside the table', { code: 'BID_INTERNAL' }, 'SEARCH_INVALID_RESPONSE', 'BID_INTERNAL'],
    ['a mapped catalogue code', { code: 'LEDGER_RESTORE_AUTH_REQUIRED' }, 'SEARCH_INVALID_RESPONSE', 'SEARCH_INVALID_RESPONSE'],
    ['an unknown code', { code: 'SOMETHING_ELSE' }, 'SEARCH_INVALID_RESPONSE', 'SEARCH_INVALID_RESPONSE'],
  ])('a search failing with %s shows its table code and reports the native one', async (_label, error, shown, reported) => {
    start();
    const pending = adapter.search('dunk');
    shell.callsOf('kream_product_search')[0].reject(error);
    const failure = await pending.catch((e: unknown) => e);
    expect(failure).toMatchObject({ code: shown, message: expect.any(String) });
    expect(reports()).toEqual(reported ? [{ category: 'market', code: reported }] : []);
  });

  it('turns a reply that fails its check into SEARCH_INVALID_RESPONSE and reports it', async () => {
    start();
    const pending = adapter.options('12345');
    shell.callsOf('kream_product_options')[0].resolve({ productId: '12345', sizes: [size('250', 1)], complete: false, cached: false });
    await expect(pending).rejects.toEqual({ code: 'SEARCH_INVALID_RESPONSE', message: 'KREAM 상품 정보를 확인하지 못했습니다. 직접 입력으로 계속할 수 있습니다.' });
    expect(reports()).toEqual([{ category: 'market', code: 'SEARCH_INVALID_RESPONSE' }]);
  });

  it('sends trimmed sizes for quotes and passes a native code on unchanged', async () => {
    start();
    const pending = adapter.sizeQuotes('12345', [' 250 ', '260']);
    const [sent] = shell.callsOf('bid_size_quote');
    expect(sent.args).toEqual({ payload: { workspace: 'lab-main', productId: '12345', sizes: ['250', '260'] } });
    sent.reject({ code: 'BID_QUOTE_UNAVAILABLE', message: '시세를 읽지 못했습니다.' });
    await expect(pending).rejects.toEqual({ code: 'BID_QUOTE_UNAVAILABLE', message: '시세를 읽지 못했습니다.' });
  });

  it.each([
    ['quotes for seven sizes', (a: SearchAdapter) => a.sizeQuotes('12345', ['1', '2', '3', '4', '5', '6', '7'])],
    ['quotes for no sizes', (a: SearchAdapter) => a.sizeQuotes('12345', [])],
    ['quotes for sizes equal after trimming', (a: SearchAdapter) => a.sizeQuotes('12345', ['250', ' 250'])],
    ['quotes for a blank size', (a: SearchAdapter) => a.sizeQuotes('12345', ['  '])],
    ['quotes for an 81-character size', (a: SearchAdapter) => a.sizeQuotes('12345', ['x'.repeat(81)])],
    ['quotes for a bad product number', (a: SearchAdapter) => a.sizeQuotes('0', ['250'])],
    ['options for a product number with a leading zero', (a: SearchAdapter) => a.options('01')],
  ])('refuses %s with INVALID_INPUT without a call', async (_label, operation) => {
    start();
    await expect(operation(adapter)).rejects.toMatchObject({ code: 'INVALID_INPUT' });
    expect(shell.calls.filter((c) => c.name !== 'support_record')).toEqual([]);
  });
});

describe('search adapter outside the shell', () => {
  it('fails every operation with SEARCH_UNAVAILABLE without a call', async () => {
    const adapter = createSearchAdapter('lab-main');
    expect(adapter.available).toBe(false);
    for (const operation of [() => adapter.search('dunk'), () => adapter.options('12345'), () => adapter.sizeQuotes('12345', ['250'])]) {
      await expect(operation()).rejects.toMatchObject({ code: 'SEARCH_UNAVAILABLE' });
    }
  });
});

describe('market hosts', () => {
  afterEach(() => {
    delete (window as { __NIVRA__?: unknown }).__NIVRA__;
  });

  it.each([
    ['no shell', undefined, DEFAULT_MARKET_HOSTS],
    ['hosts with ports', HOSTS, HOSTS],
    ['a web host with a path', { webHost: 'kream.localhost/x', imageHost: 'img.localhost' }, DEFAULT_MARKET_HOSTS],
    ['an image host missing', { webHost: 'kream.localhost' }, DEFAULT_MARKET_HOSTS],
  ])('%s', (_label, market, expected) => {
    if (market) Object.defineProperty(window, '__NIVRA__', { value: Object.freeze({ native: true, market }), configurable: true });
    expect(marketHosts()).toEqual(expected);
  });
});

describe('patient call', () => {
  const busy = { code: 'WORK_BUSY', message: '다른 작업이 진행 중입니다.' };

  it('retries a busy answer every 1,500 ms and tells the caller each wait', async () => {
    const answers: Array<() => Promise<string>> = [() => Promise.reject(busy), () => Promise.reject(busy), () => Promise.resolve('ok')];
    const slept: number[] = [];
    const waits: number[] = [];
    const result = await callPatiently(() => answers.shift()!(), { sleep: async (ms) => void slept.push(ms), onWait: (n) => waits.push(n) });
    expect(result).toBe('ok');
    expect(slept).toEqual([1500, 1500]);
    expect(waits).toEqual([1, 2]);
  });

  it('gives up after 80 tries, on another failure, and when the caller leaves', async () => {
    let calls = 0;
    const alwaysBusy = () => {
      calls += 1;
      return Promise.reject(busy);
    };
    await expect(callPatiently(alwaysBusy, { sleep: async () => {} })).rejects.toBe(busy);
    expect(calls).toBe(PATIENT_MAX_TRIES);

    const other = { code: 'SEARCH_NETWORK' };
    calls = 0;
    await expect(callPatiently(() => (calls++, Promise.reject(other)), { sleep: async () => {} })).rejects.toBe(other);
    expect(calls).toBe(1);

    const leaving = new AbortController();
    calls = 0;
    await expect(callPatiently(alwaysBusy, { signal: leaving.signal, sleep: async () => leaving.abort() })).rejects.toBe(busy);
    expect(calls).toBe(1);
  });
});
