import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fakeShell';
import { createPhotoAdapter, readPhotoReply } from './photoAdapter';
import { photoOf, pngDataUrl } from './testPhotos';

const fail = (): never => {
  throw new Error('rejected');
};

describe('photo reply check', () => {
  const good = photoOf('123', 300, 200);
  it.each([
    ['a matching PNG header', good, true],
    ['a header saying 300x200 while the reply says 200x300', { ...good, width: 200, height: 300 }, false],
    ['another product', { ...good, productId: '124' }, false],
    ['an extra member', { ...good, cached: true }, false],
    ['a width of 513', { ...photoOf('123', 513, 2) }, false],
    ['a width of 0', { ...good, width: 0 }, false],
    ['a fractional height', { ...good, height: 200.5 }, false],
    ['a JPEG address', { ...good, dataUrl: good.dataUrl.replace('image/png', 'image/jpeg') }, false],
    ['padding inside the data', { ...good, dataUrl: `${good.dataUrl.slice(0, 30)}=${good.dataUrl.slice(31)}` }, false],
    ['three padding characters', { ...good, dataUrl: 'data:image/png;base64,' + 'iVBO'.repeat(8) + 'A===' }, false],
    ['a length that is not a multiple of 4', { ...good, dataUrl: `${good.dataUrl}A` }, false],
    ['url-safe base64', { ...good, dataUrl: good.dataUrl.replace(/[+/]/g, '-').replace(/A/, '_') }, false],
    ['a GIF signature', { ...good, dataUrl: pngDataUrl(300, 200, [71, 73, 70, 56, 57, 97, 0, 0]) }, false],
    ['fewer than 24 bytes', { ...good, dataUrl: 'data:image/png;base64,' + good.dataUrl.slice(22, 22 + 28) }, false],
    ['an address longer than 1,500,000 characters', { ...good, dataUrl: good.dataUrl + 'AAAA'.repeat(375_000) }, false],
  ])('%s', (_label, reply, accepted) => {
    const read = () => readPhotoReply(reply, '123', fail);
    if (accepted) expect(read()).toEqual(good);
    else expect(read).toThrow('rejected');
  });

  it('accepts a long address of the largest size', () => {
    const long = { ...good, dataUrl: good.dataUrl + 'AAAA'.repeat(Math.floor((1_500_000 - good.dataUrl.length) / 4)) };
    expect(long.dataUrl.length).toBeLessThanOrEqual(1_500_000);
    expect(readPhotoReply(long, '123', fail).width).toBe(300);
  });
});

describe('photo adapter', () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });
  afterEach(() => shell.remove());

  const reportedCodes = () => shell.callsOf('support_record').map((call) => (call.args as { payload: { category: string; code: string } }).payload);

  it('sends cacheOnly only when asked and returns the checked photo', async () => {
    const adapter = createPhotoAdapter();
    const plain = adapter.photo('ws', '123');
    const cacheOnly = adapter.photo('ws', '123', true, 'small', true);
    const [first, second] = shell.callsOf('product_photo');
    expect(first.args).toEqual({ payload: { workspace: 'ws', productId: '123', refresh: false, size: 'large' } });
    expect(second.args).toEqual({ payload: { workspace: 'ws', productId: '123', refresh: true, size: 'small', cacheOnly: true } });
    first.resolve(photoOf('123'));
    second.resolve({ ...photoOf('123'), width: 3 });
    await expect(plain).resolves.toEqual(photoOf('123'));
    await expect(cacheOnly).rejects.toEqual({ code: 'PHOTO_INVALID', message: '사진 형식을 확인하지 못했습니다.' });
    expect(reportedCodes()).toEqual([{ category: 'inventory', code: 'PHOTO_INVALID' }]);
  });

  it('refuses a bad product number and works only inside the shell', async () => {
    await expect(createPhotoAdapter().photo('ws', '0123')).rejects.toEqual({ code: 'PHOTO_INVALID', message: 'KREAM 상품번호를 확인해 주세요.' });
    await expect(createPhotoAdapter({ available: false }).photo('ws', '123')).rejects.toMatchObject({ code: 'PHOTO_UNAVAILABLE' });
    expect(shell.callsOf('product_photo')).toEqual([]);
  });

  it.each([
    ['IMAGE_NETWORK', false, true],
    ['AUTH_REQUIRED', false, true],
    ['IMAGE_BUSY', false, false],
    ['IMAGE_NEEDS_CHECK', false, false],
    ['IMAGE_NOT_FOUND', true, false],
    ['IMAGE_NOT_FOUND', false, true],
  ])('a native %s (cache only: %s) is reported: %s', async (code, cacheOnly, reported) => {
    const call = createPhotoAdapter().photo('ws', '123', false, 'large', cacheOnly);
    shell.callsOf('product_photo')[0].reject({ code });
    await expect(call).rejects.toEqual({ code });
    expect(reportedCodes()).toEqual(reported ? [{ category: 'inventory', code }] : []);
  });
});
