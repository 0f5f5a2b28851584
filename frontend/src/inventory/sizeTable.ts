// The size table's rules: which sizes of a chosen product are stored and with what,
// checked in the order the seller reads the table. The result is either the inputs
// for one batch registration or the message of the first fault.
import { byteLimitMessage, type InventoryInput } from './model';

export interface SizeTableProduct {
  productId: string;
  name: string;
  modelNo: string;
}

export interface SizeEntry {
  size: string;
  quantity: string;
  price: string;
}

export interface SizeTableShared {
  buyDate: string;
  store: string;
  memo: string;
}

const MAX_QUANTITY = 9999;
const MAX_PRICE = 1_000_000_000_000;

/** The inputs of the sizes that have a quantity, in table order, or the first fault's message. */
export function sizeTableInputs(product: SizeTableProduct, entries: readonly SizeEntry[], shared: SizeTableShared): InventoryInput[] | string {
  const buyDate = shared.buyDate.trim();
  const store = shared.store.trim();
  const memo = shared.memo.trim();
  if (buyDate === '') return '구매일을 입력해 주세요.';
  const sharedTooLong = byteLimitMessage({ name: '', sku: '', size: '', store, memo });
  if (sharedTooLong) return sharedTooLong;
  const inputs: InventoryInput[] = [];
  for (const { size, quantity: rawQuantity, price: rawPrice } of entries) {
    const quantityText = rawQuantity.trim();
    const priceText = rawPrice.trim();
    if (quantityText === '' || quantityText === '0') {
      if (priceText !== '') return `${size}에 매입가만 입력되어 있습니다. 수량을 입력하거나 매입가를 지워 주세요.`;
      continue;
    }
    const quantity = Number(quantityText);
    if (!/^[0-9]{1,4}$/.test(quantityText) || quantity < 1 || quantity > MAX_QUANTITY) {
      return `${size}의 수량은 1에서 9999 사이 정수로 입력해 주세요.`;
    }
    if (priceText !== '' && (!/^[0-9]{1,13}$/.test(priceText) || Number(priceText) > MAX_PRICE)) {
      return `${size}의 개당 매입가는 0 이상의 정수로 입력해 주세요.`;
    }
    const input: InventoryInput = {
      name: product.name || product.modelNo,
      sku: product.modelNo,
      size,
      quantity,
      buyPrice: priceText === '' ? null : Number(priceText),
      buyDate,
      store,
      memo,
      productId: product.productId,
    };
    const tooLong = byteLimitMessage(input);
    if (tooLong) return `${size}: ${tooLong}`;
    inputs.push(input);
  }
  if (inputs.length === 0) return '수량을 입력한 사이즈가 없습니다. 가진 사이즈의 수량을 입력해 주세요.';
  return inputs;
}
