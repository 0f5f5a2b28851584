// The product search adapter of one workspace: keyword search, the sizes of one product
// and recent-trade quotes of a few sizes, carried out by the native side in the signed-in
// marketplace tab. It works only inside the desktop shell. Every reply is checked before
// use; failures come back as {code, message} with the Korean text the screens show, and
// every failure except a busy marketplace tab is reported under "market".
import { invokeCommand, nativeAvailable } from '../bridge/commandBridge';
import { isWorkBusy, ownErrorCode } from '../bridge/errorValue';
import { reportFailure } from '../bridge/supportGateway';
import { isProductNumber } from '../inventory/model';
import { MAPPED_GROUP, supportCodeGroup } from '../lib/supportCodes';
import { marketHosts, type MarketHosts } from './marketHosts';
import {
  charLength,
  MAX_QUOTE_SIZES,
  readOptionsReply,
  readSearchReply,
  readSizeQuotesReply,
  SIZE_TEXT_LIMIT,
  type OptionsReply,
  type SearchReply,
  type SizeQuotesReply,
} from './searchReplies';

export const SEARCH_INVALID_RESPONSE = 'SEARCH_INVALID_RESPONSE';
export const SEARCH_UNAVAILABLE = 'SEARCH_UNAVAILABLE';

/** The codes a search or options failure shows, with their texts. */
export const SEARCH_FAILURE_TEXTS: ReadonlyMap<string, string> = new Map([
  ['AUTH_REQUIRED', '회원과 KREAM 계정 연결을 다시 확인해 주세요.'],
  ['WORK_BUSY', '다른 작업이 진행 중입니다. 잠시 뒤에 다시 시도해 주세요.'],
  ['INVALID_INPUT', '입력값을 확인해 주세요.'],
  [SEARCH_UNAVAILABLE, 'Windows 앱에서 KREAM 상품을 찾을 수 있습니다. 지금은 직접 입력으로 계속해 주세요.'],
  ['SEARCH_RATE_LIMITED', 'KREAM이 잠시 쉬어 달라고 해서 상품 읽기를 멈췄습니다. 잠시 뒤에 다시 시도하거나 직접 입력해 주세요.'],
  ['SEARCH_PAGE', '로그인한 KREAM 창이 KREAM 화면이 아니어서 상품을 읽지 못했습니다. KREAM 창을 그대로 두고 다시 시도하거나 직접 입력해 주세요.'],
  ['SEARCH_NETWORK', 'KREAM에서 응답을 받지 못했습니다. 잠시 뒤에 다시 시도하거나 직접 입력해 주세요.'],
  ['SEARCH_REFUSED', 'KREAM이 상품 읽기 요청을 받아 주지 않았습니다. 잠시 뒤에 다시 시도하거나 직접 입력해 주세요.'],
  ['SEARCH_UNREADABLE', 'KREAM 화면 모양이 달라 상품 정보를 읽지 못했습니다. 직접 입력으로 계속할 수 있습니다.'],
  [SEARCH_INVALID_RESPONSE, 'KREAM 상품 정보를 확인하지 못했습니다. 직접 입력으로 계속할 수 있습니다.'],
]);

export interface SearchFailure {
  code: string;
  message?: string;
}

/** The failure a search or options call shows for a code: its own row of the table, else SEARCH_INVALID_RESPONSE. */
export function searchFailure(code: unknown): SearchFailure {
  const listed = typeof code === 'string' ? SEARCH_FAILURE_TEXTS.get(code) : undefined;
  if (listed !== undefined) return { code: code as string, message: listed };
  return { code: SEARCH_INVALID_RESPONSE, message: SEARCH_FAILURE_TEXTS.get(SEARCH_INVALID_RESPONSE) };
}

/** The code a failure is reported as: a catalogue code outside the group "mapped", else SEARCH_INVALID_RESPONSE. */
export function searchReportCode(code: unknown): string {
  const group = supportCodeGroup(code);
  return group !== undefined && group !== MAPPED_GROUP ? (code as string) : SEARCH_INVALID_RESPONSE;
}

export interface SearchAdapter {
  readonly workspace: string;
  /** True inside the desktop shell (read once when the adapter was made). */
  readonly available: boolean;
  /** Candidates for a keyword (sent as given; the reply names it trimmed). */
  search(keyword: string): Promise<SearchReply>;
  /** The sizes of one product; INVALID_INPUT without a call for a bad product number. */
  options(productId: string): Promise<OptionsReply>;
  /**
   * Recent-trade quotes of 1 to 6 sizes (trimmed, non-empty, at most 80 characters, no
   * repeats) of one product, else INVALID_INPUT without a call. Fails with the native
   * code as it is, or SEARCH_INVALID_RESPONSE.
   */
  sizeQuotes(productId: string, sizes: readonly string[]): Promise<SizeQuotesReply>;
}

export interface SearchAdapterOptions {
  /** Overrides the shell flag (tests). */
  available?: boolean;
  /** Overrides the hosts the shell supplies (tests). */
  hosts?: MarketHosts;
}

class RejectedReply {}

function rejectReply(): never {
  throw new RejectedReply();
}

function reportUnlessBusy(error: unknown): void {
  if (!isWorkBusy(error)) reportFailure('market', { code: searchReportCode(ownErrorCode(error)) });
}

// The failure of a size-quotes call: the native code unchanged (its table text when it
// has one, else its own message), or SEARCH_INVALID_RESPONSE when it carries no code.
function quoteFailure(error: unknown): SearchFailure {
  const code = ownErrorCode(error);
  if (code === undefined || code === '') return searchFailure(SEARCH_INVALID_RESPONSE);
  const listed = SEARCH_FAILURE_TEXTS.get(code);
  if (listed !== undefined) return { code, message: listed };
  let message: unknown;
  try {
    const descriptor = Object.getOwnPropertyDescriptor(error, 'message');
    message = descriptor && 'value' in descriptor ? descriptor.value : undefined;
  } catch {
    message = undefined;
  }
  return typeof message === 'string' && message.trim() !== '' ? { code, message } : { code };
}

export function createSearchAdapter(workspace: string, options: SearchAdapterOptions = {}): SearchAdapter {
  const available = options.available ?? nativeAvailable();
  const hosts = options.hosts ?? marketHosts();

  function refuse(code: string): never {
    const failure = searchFailure(code);
    reportUnlessBusy(failure);
    throw failure;
  }

  async function call<T>(
    command: string,
    members: Record<string, unknown>,
    read: (reply: unknown) => T,
    failureOf: (error: unknown) => SearchFailure,
  ): Promise<T> {
    if (!available) refuse(SEARCH_UNAVAILABLE);
    let reply: unknown;
    try {
      reply = await invokeCommand(command, { payload: { workspace, ...members } });
    } catch (error) {
      reportUnlessBusy(error);
      throw failureOf(error);
    }
    try {
      return read(reply);
    } catch {
      return refuse(SEARCH_INVALID_RESPONSE);
    }
  }

  const visible = (error: unknown) => searchFailure(ownErrorCode(error));

  return {
    workspace,
    available,
    search: (keyword) =>
      call('kream_product_search', { keyword }, (reply) => readSearchReply(reply, keyword, hosts, rejectReply), visible),
    async options(productId) {
      if (!available) refuse(SEARCH_UNAVAILABLE);
      if (!isProductNumber(productId)) refuse('INVALID_INPUT');
      return call('kream_product_options', { productId }, (reply) => readOptionsReply(reply, productId, rejectReply), visible);
    },
    async sizeQuotes(productId, rawSizes) {
      if (!available) refuse(SEARCH_UNAVAILABLE);
      const sizes = rawSizes.map((size) => (typeof size === 'string' ? size.trim() : ''));
      const fits = sizes.every((size) => size !== '' && charLength(size) <= SIZE_TEXT_LIMIT);
      if (
        !isProductNumber(productId) ||
        sizes.length < 1 ||
        sizes.length > MAX_QUOTE_SIZES ||
        !fits ||
        new Set(sizes).size !== sizes.length
      ) {
        refuse('INVALID_INPUT');
      }
      return call('bid_size_quote', { productId, sizes }, (reply) => readSizeQuotesReply(reply, productId, sizes, rejectReply), quoteFailure);
    },
  };
}

export const PATIENT_RETRY_MS = 1500;
export const PATIENT_MAX_TRIES = 80;

export interface PatientOptions {
  /** Aborted when the caller no longer wants the answer; no retry starts after that. */
  signal?: AbortSignal;
  /** Told before each wait, with the number of busy answers so far. */
  onWait?: (busyAnswers: number) => void;
  sleep?: (ms: number) => Promise<void>;
}

/**
 * Runs `operation` and, while it fails with WORK_BUSY (the marketplace tab is busy with
 * other work), runs it again after 1,500 ms, at most 80 times in all and only while the
 * caller still wants the answer. Any other failure, the 80th busy answer, or a busy answer
 * after the caller left, is passed on unchanged.
 */
export async function callPatiently<T>(operation: () => Promise<T>, options: PatientOptions = {}): Promise<T> {
  const { signal, onWait, sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)) } = options;
  for (let tries = 1; ; tries += 1) {
    try {
      return await operation();
    } catch (error) {
      if (!isWorkBusy(error) || tries >= PATIENT_MAX_TRIES || signal?.aborted) throw error;
      onWait?.(tries);
      await sleep(PATIENT_RETRY_MS);
      if (signal?.aborted) throw error;
    }
  }
}
