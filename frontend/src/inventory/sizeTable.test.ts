import { describe, expect, it } from 'vitest';
import { sizeTableInputs, type SizeEntry } from './sizeTable';

const PRODUCT = { productId: '12345', name: '나이키 덩크 로우', modelNo: 'DD1391-100' };
const SHARED = { buyDate: '2026-03-01', store: ' 무신사 ', memo: '' };

const entry = (size: string, quantity = '', price = ''): SizeEntry => ({ size, quantity, price });

describe('size table inputs', () => {
  it('keeps the sizes with a quantity, an empty price as null, and the shared details trimmed', () => {
    const inputs = sizeTableInputs(PRODUCT, [entry('250', '2', '120000'), entry('255'), entry('260', ' 1 ', ''), entry('265', '1', '0')], SHARED);
    expect(inputs).toEqual([
      { name: '나이키 덩크 로우', sku: 'DD1391-100', size: '250', quantity: 2, buyPrice: 120000, buyDate: '2026-03-01', store: '무신사', memo: '', productId: '12345' },
      { name: '나이키 덩크 로우', sku: 'DD1391-100', size: '260', quantity: 1, buyPrice: null, buyDate: '2026-03-01', store: '무신사', memo: '', productId: '12345' },
      { name: '나이키 덩크 로우', sku: 'DD1391-100', size: '265', quantity: 1, buyPrice: 0, buyDate: '2026-03-01', store: '무신사', memo: '', productId: '12345' },
    ]);
  });

  it('names the item by its model number when the product has no name', () => {
    const inputs = sizeTableInputs({ ...PRODUCT, name: '' }, [entry('250', '1')], SHARED);
    expect(inputs).toMatchObject([{ name: 'DD1391-100', sku: 'DD1391-100' }]);
  });

  it.each([
    ['quantity 0 with a price', [entry('250', '0', '1000')], SHARED, '250에 매입가만 입력되어 있습니다. 수량을 입력하거나 매입가를 지워 주세요.'],
    ['an empty quantity with a price', [entry('250', '1'), entry('255', '', '1000')], SHARED, '255에 매입가만 입력되어 있습니다. 수량을 입력하거나 매입가를 지워 주세요.'],
    ['no size with a quantity', [entry('250'), entry('255', '0')], SHARED, '수량을 입력한 사이즈가 없습니다. 가진 사이즈의 수량을 입력해 주세요.'],
    ['quantity 10000', [entry('250', '10000')], SHARED, '250의 수량은 1에서 9999 사이 정수로 입력해 주세요.'],
    ['a fractional quantity', [entry('250', '1.5')], SHARED, '250의 수량은 1에서 9999 사이 정수로 입력해 주세요.'],
    ['a negative price', [entry('250', '1', '-1')], SHARED, '250의 개당 매입가는 0 이상의 정수로 입력해 주세요.'],
    ['a price above 1,000,000,000,000', [entry('250', '1', '1000000000001')], SHARED, '250의 개당 매입가는 0 이상의 정수로 입력해 주세요.'],
    ['an empty date, before anything else', [entry('250', 'x')], { ...SHARED, buyDate: ' ' }, '구매일을 입력해 주세요.'],
    ['a 121-byte store, before the sizes', [entry('250', 'x')], { ...SHARED, store: 'a'.repeat(121) }, /^구매처이\(가\) 너무 깁니다.*지금 121바이트입니다\.$/],
    ['a size over its byte limit', [entry('가'.repeat(27), '1')], SHARED, new RegExp(`^${'가'.repeat(27)}: 사이즈이\\(가\\) 너무 깁니다. .*최대 26자\\(바이트 기준 80바이트\\).*지금 81바이트입니다\\.$`)],
  ])('refuses %s', (_label, entries, shared, message) => {
    const result = sizeTableInputs(PRODUCT, entries, shared);
    expect(typeof result).toBe('string');
    expect(result).toMatch(message);
  });

  it('prefixes a product name over its byte limit with the size', () => {
    const result = sizeTableInputs({ ...PRODUCT, name: '가'.repeat(81) }, [entry('250', '1')], SHARED);
    expect(result).toMatch(/^250: 상품명이\(가\) 너무 깁니다.*지금 243바이트입니다\.$/);
  });
});
