import { describe, expect, it } from 'vitest';
import { maskSecrets } from './maskSecrets';

describe('maskSecrets', () => {
  it.each([
    ['Authorization: Bearer abc.DEF_1~+/=-x', 'Authorization: [가림]'],
    ['authorization: bEaReR\tZm9v', 'authorization: [가림]'],
    ['cookie=abc123; token=xyz', 'cookie=[가림]; token=[가림]'],
    ['Cookie: sid=1,Password : hunter2 end', 'Cookie=[가림],Password=[가림] end'],
    ['access_token=a refresh-token:b sessionid=c passwd=', 'access_token=[가림] refresh-token=[가림] sessionid=[가림] passwd=[가림]'],
    ['jwt eyJhbGciOi.eyJzdWIi.sig-_1 끝', 'jwt [가림] 끝'],
    ['short eyJabc stays', 'short eyJabc stays'],
    ['메일 seller.one+kream@mail.example.co.kr 확인', '메일 [가림] 확인'],
    ['tokens=5 and tokenizer stay', 'tokens=5 and tokenizer stay'],
    ['재고 3건을 저장했습니다.', '재고 3건을 저장했습니다.'],
  ])('%s', (text, expected) => {
    expect(maskSecrets(text)).toBe(expected);
  });
});
