import { describe, expect, it } from 'vitest';
import { memberCategoryLabel } from './memberCategories';

describe('member categories', () => {
  it.each([
    ['adult_staff', 'Adult / staff'],
    ['student_13_plus', 'Student 13+'],
    ['teen', 'Adult / staff'],
    [undefined, 'Adult / staff'],
  ])('labels %j as %j', (value, label) => {
    expect(memberCategoryLabel(value)).toBe(label);
  });
});
