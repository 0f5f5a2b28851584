// The product photo adapter: one call of the native `product_photo` command per photo,
// its reply checked down to the PNG header before any screen shows it. Failures come
// back as {code, message?}: the front end's own PHOTO_* codes with their texts, or the
// native IMAGE_* code as it is (the photo component words those itself). Failures are
// reported under "inventory", except a busy marketplace (IMAGE_BUSY), a photo still
// being checked (IMAGE_NEEDS_CHECK) and a cache-only miss (IMAGE_NOT_FOUND): the
// scheduler retries the first two and the third is an ordinary answer.
import { invokeCommand, nativeAvailable } from '../bridge/commandBridge';
import { ownErrorCode } from '../bridge/errorValue';
import { readExactRecord, type Fail } from '../bridge/replyCheck';
import { reportFailure } from '../bridge/supportGateway';
import { isProductNumber } from '../inventory/model';
import { isWellFormedCode } from '../lib/supportCodes';

export const PHOTO_INVALID = 'PHOTO_INVALID';
export const PHOTO_UNAVAILABLE = 'PHOTO_UNAVAILABLE';
export const PHOTO_BUSY = 'PHOTO_BUSY';
export const PHOTO_CANCELLED = 'PHOTO_CANCELLED';
export const IMAGE_BUSY = 'IMAGE_BUSY';
export const IMAGE_NEEDS_CHECK = 'IMAGE_NEEDS_CHECK';
export const IMAGE_NOT_FOUND = 'IMAGE_NOT_FOUND';

export const PHOTO_TEXTS = {
  badProductNumber: 'KREAM 상품번호를 확인해 주세요.',
  invalid: '사진 형식을 확인하지 못했습니다.',
  unavailable: 'Windows 앱에서 상품 사진을 조회할 수 있습니다.',
  busy: '사진 요청이 많습니다. 잠시 후 다시 시도해 주세요.',
  cancelled: '사진 요청 화면이 변경되었습니다.',
} as const;

export type PhotoSize = 'small' | 'large';

export interface Photo {
  productId: string;
  /** "data:image/png;base64,…", checked to hold a PNG of `width` × `height`. */
  dataUrl: string;
  width: number;
  height: number;
}

export interface PhotoFailure {
  code: string;
  message?: string;
}

export const MAX_DATA_URL_LENGTH = 1_500_000;
export const MAX_PHOTO_EDGE = 512;
const DATA_URL_PREFIX = 'data:image/png;base64,';
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
const PNG_SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];
const IHDR = [73, 72, 68, 82];
// The signature, the IHDR chunk's length and type, then width and height: 24 bytes,
// which the first 32 base64 characters carry.
const HEADER_BYTES = 24;
const HEADER_CHARS = 32;

const isEdge = (value: unknown): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= 1 && value <= MAX_PHOTO_EDGE;

const bigEndian32 = (bytes: number[], at: number) =>
  ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];

// The decoded bytes of the start of a checked base64 text (at most 24 of them).
function headerBytes(base64: string): number[] | undefined {
  try {
    const decoded = atob(base64.slice(0, HEADER_CHARS));
    return Array.from(decoded, (c) => c.charCodeAt(0));
  } catch {
    return undefined;
  }
}

/**
 * The photo of a `product_photo` reply for `productId`: exactly {productId, dataUrl,
 * width, height}, the product as asked, a PNG data address of at most 1,500,000
 * characters in standard base64, edges 1 to 512, and a PNG header (signature, IHDR,
 * the same width and height) at the start of the data. Anything else calls `fail`.
 */
export function readPhotoReply(reply: unknown, productId: string, fail: Fail): Photo {
  const record = readExactRecord(reply, ['productId', 'dataUrl', 'width', 'height'], fail);
  const { dataUrl, width, height } = record;
  if (record.productId !== productId || !isEdge(width) || !isEdge(height)) return fail();
  if (typeof dataUrl !== 'string' || dataUrl.length > MAX_DATA_URL_LENGTH || !dataUrl.startsWith(DATA_URL_PREFIX)) return fail();
  const base64 = dataUrl.slice(DATA_URL_PREFIX.length);
  if (base64.length % 4 !== 0 || !BASE64.test(base64)) return fail();
  const bytes = headerBytes(base64);
  if (
    bytes === undefined ||
    bytes.length < HEADER_BYTES ||
    PNG_SIGNATURE.some((byte, i) => bytes[i] !== byte) ||
    IHDR.some((byte, i) => bytes[12 + i] !== byte) ||
    bigEndian32(bytes, 16) !== width ||
    bigEndian32(bytes, 20) !== height
  ) {
    return fail();
  }
  return { productId, dataUrl, width, height };
}

export interface PhotoAdapter {
  /** True inside the desktop shell (read once when the adapter was made). */
  readonly available: boolean;
  /**
   * The photo of one product. Sends `product_photo` {workspace, productId, refresh,
   * size} plus `cacheOnly: true` when asked. Fails PHOTO_INVALID (product-number text)
   * without a call for a bad product number, PHOTO_UNAVAILABLE outside the shell,
   * PHOTO_INVALID for a reply that fails its check, else with the native code.
   */
  photo(workspace: string, productId: string, refresh?: boolean, size?: PhotoSize, cacheOnly?: boolean): Promise<Photo>;
}

export interface PhotoAdapterOptions {
  /** Overrides the shell flag (tests). */
  available?: boolean;
}

class RejectedReply {}

function rejectReply(): never {
  throw new RejectedReply();
}

export function createPhotoAdapter(options: PhotoAdapterOptions = {}): PhotoAdapter {
  const available = options.available ?? nativeAvailable();

  function failWith(failure: PhotoFailure, cacheOnly: boolean): never {
    const quiet = failure.code === IMAGE_BUSY || failure.code === IMAGE_NEEDS_CHECK || (cacheOnly && failure.code === IMAGE_NOT_FOUND);
    if (!quiet) reportFailure('inventory', { code: failure.code });
    throw failure;
  }

  return {
    available,
    async photo(workspace, productId, refresh = false, size = 'large', cacheOnly = false) {
      if (!isProductNumber(productId)) failWith({ code: PHOTO_INVALID, message: PHOTO_TEXTS.badProductNumber }, cacheOnly);
      if (!available) failWith({ code: PHOTO_UNAVAILABLE, message: PHOTO_TEXTS.unavailable }, cacheOnly);
      const payload: Record<string, unknown> = { workspace, productId, refresh, size };
      if (cacheOnly) payload.cacheOnly = true;
      let reply: unknown;
      try {
        reply = await invokeCommand('product_photo', { payload });
      } catch (error) {
        // The native side sends {code} only; a value without a usable code is as
        // unreadable as a bad reply.
        const code = ownErrorCode(error);
        failWith(isWellFormedCode(code) ? { code } : { code: PHOTO_INVALID, message: PHOTO_TEXTS.invalid }, cacheOnly);
      }
      try {
        return readPhotoReply(reply, productId, rejectReply);
      } catch {
        return failWith({ code: PHOTO_INVALID, message: PHOTO_TEXTS.invalid }, cacheOnly);
      }
    },
  };
}

let pageAdapter: PhotoAdapter | undefined;

/**
 * The page's own photo adapter, made on first use (and made again should the shell
 * flag read differently, which only happens where a test installs or removes a shell).
 */
export function pagePhotoAdapter(): PhotoAdapter {
  if (pageAdapter === undefined || pageAdapter.available !== nativeAvailable()) pageAdapter = createPhotoAdapter();
  return pageAdapter;
}
