Page({
  data: { power: false },
  toggle() {
    this.setData({ power: !this.data.power });
  },
});
