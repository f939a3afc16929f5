// The team's member categories, offered when adding or editing a person.
export const MEMBER_CATEGORY_ADULT_STAFF = 'adult_staff';
export const MEMBER_CATEGORY_STUDENT_13_PLUS = 'student_13_plus';

export const memberCategoryOptions: ReadonlyArray<{ value: string; label: string }> = Object.freeze([
  Object.freeze({ value: MEMBER_CATEGORY_ADULT_STAFF, label: 'Adult / staff' }),
  Object.freeze({ value: MEMBER_CATEGORY_STUDENT_13_PLUS, label: 'Student 13+' }),
]);

export function memberCategoryLabel(value: unknown): string {
  return memberCategoryOptions.find((option) => option.value === value)?.label ?? memberCategoryOptions[0]!.label;
}
