package android.view.accessibility;

import android.graphics.Rect;

public class AccessibilityNodeInfo {
  public void getBoundsInScreen(Rect outBounds) { throw new RuntimeException("Stub!"); }
  public CharSequence getText() { throw new RuntimeException("Stub!"); }
  public String getViewIdResourceName() { throw new RuntimeException("Stub!"); }
  public CharSequence getClassName() { throw new RuntimeException("Stub!"); }
  public CharSequence getPackageName() { throw new RuntimeException("Stub!"); }
  public CharSequence getContentDescription() { throw new RuntimeException("Stub!"); }
  public boolean isClickable() { throw new RuntimeException("Stub!"); }
  public boolean isVisibleToUser() { throw new RuntimeException("Stub!"); }
  public int getChildCount() { throw new RuntimeException("Stub!"); }
  public AccessibilityNodeInfo getChild(int index) { throw new RuntimeException("Stub!"); }
  public void recycle() { throw new RuntimeException("Stub!"); }
}
